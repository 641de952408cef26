/*
 * Runs a function on a worker thread while the GUI thread loops over window events, queued output
 * and the round callback. The two threads meet in m_wake and m_ended under m_mutex, and in the
 * output queue. Close requests caught by the event filter meanwhile wait in m_closeLater for the
 * destructor.
 */
#include "toolkit/work_runner.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "toolkit/window_events.h"

namespace toolkit {

WorkRunner::WorkRunner(std::ostream& shownOn) : m_shownOn(shownOn) {
  wxEvtHandler::AddFilter(this);
}

WorkRunner::~WorkRunner() {
  // The filter must go first: still installed, it would veto the Close() calls below.
  wxEvtHandler::RemoveFilter(this);
  bool closed = false;
  for (const wxWeakRef<wxFrame>& frame : m_closeLater) {
    if (frame) closed = frame->Close() || closed;
  }
  // A frame's destruction waits for the toolkit's idle time, which otherwise comes only with
  // the next event from the window system.
  if (closed) wxWakeUpIdle();
}

void WorkRunner::stopOnClose(wxFrame& frame) {
  m_stopOnClose = &frame;
  if (std::find(m_closeLater.begin(), m_closeLater.end(), &frame) != m_closeLater.end()) {
    m_stop.request_stop();
  }
}

void WorkRunner::wake() {
  std::lock_guard lock(m_mutex);
  m_wake = true;
  m_woken.notify_one();
}

void WorkRunner::runOnWorker(const std::function<void(std::stop_token)>& work) {
  {
    std::lock_guard lock(m_mutex);
    m_ended = false;
  }
  // Input waits for the end of the work: the pointer says so over every window meanwhile.
  const wxBusyCursor busy;
  std::exception_ptr failure;
  std::jthread worker([this, &work, &failure] {
    try {
      work(m_stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_wake = true;
    m_woken.notify_one();
  });
  for (;;) {
    processWindowSystemEvents();
    showOutput();
    if (m_round) m_round();
    std::unique_lock lock(m_mutex);
    if (m_ended) break;
    m_woken.wait_for(lock, ROUND, [this] { return m_wake; });
    // Cleared under the same lock as the wait, so a wake() during the next round sets it again and
    // that round's wait returns at once.
    m_wake = false;
  }
  // After the join the worker can touch neither failure nor the queue, so the last output is shown
  // before its exception is rethrown.
  worker.join();
  showOutput();
  if (failure) std::rethrow_exception(failure);
}

void WorkRunner::showOutput() {
  const std::string text = m_output.take();
  if (text.empty()) return;
  m_shownOn << text;
  m_shownOn.flush();
}

int WorkRunner::FilterEvent(wxEvent& event) {
  if (event.GetEventType() != wxEVT_CLOSE_WINDOW) return Event_Skip;
  auto& close = static_cast<wxCloseEvent&>(event);
  auto* frame = dynamic_cast<wxFrame*>(close.GetEventObject());
  if (frame == nullptr) return Event_Skip;
  if (frame == m_stopOnClose) m_stop.request_stop();
  // A close that cannot be vetoed goes through to the frame, though it has already requested the
  // stop above.
  if (!close.CanVeto()) return Event_Skip;
  close.Veto();
  if (std::find(m_closeLater.begin(), m_closeLater.end(), frame) == m_closeLater.end()) {
    m_closeLater.emplace_back(frame);
  }
  return Event_Processed;
}

}  // namespace toolkit
