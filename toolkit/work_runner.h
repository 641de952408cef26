// Long work (start-up's update pass, the server list's fetch) on a worker thread, while the GUI
// thread keeps the windows alive and gives the user a way to stop it.
#pragma once

#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/weakref.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/queued_output.h"

class wxFrame;

namespace toolkit {

// While it lives, a close request for a frame, from the user or the window system, is refused
// and remembered; a close request for the frame named with stopOnClose(), before or after naming
// it, also requests the stop of the work. When it ends, each remembered frame that still exists
// is closed, as it would have been at once, and the event loop is woken for it, so that the close
// takes effect without waiting for another event.
//
// run() runs the work on a worker thread of its own and waits for it on the GUI thread: in
// rounds at least every ROUND, and at once whenever the work writes to out(), the windows are
// painted and answer the window system (see processWindowSystemEvents: user input is never
// handled meanwhile, it waits for the event loop), and what the work wrote to out() is written
// to `shownOn`, in order, also once more when the work has ended. Meanwhile the pointer is the
// toolkit's busy cursor over every window, so that a click that will wait is seen to wait. The
// work never touches a window or a standard stream.
//
// A runner made while another lives sees the close requests first; the closes it carries out as
// it ends reach the other one. On the GUI thread, after the toolkit has started.
class WorkRunner : private wxEventFilter {
 public:
  // The longest the GUI thread waits between two rounds.
  static constexpr std::chrono::milliseconds ROUND{50};

  // What the work writes to out() goes to `shownOn` (std::cout unless told), on the GUI thread.
  explicit WorkRunner(std::ostream& shownOn = std::cout);
  ~WorkRunner() override;
  WorkRunner(const WorkRunner&) = delete;
  WorkRunner& operator=(const WorkRunner&) = delete;

  // A close request for `frame` requests the stop.
  void stopOnClose(wxFrame& frame);
  // Whether the stop has been requested.
  bool stopRequested() const noexcept { return m_stop.stop_requested(); }
  // Calls `round` on the GUI thread at each round of the next runs (at least every ROUND while
  // the work runs), after the output has been shown; an empty one calls nothing.
  void onRound(std::function<void()> round) { m_round = std::move(round); }
  // Where the work writes its output; for the work's thread only.
  std::ostream& out() noexcept { return m_output.stream(); }

  // Runs `work(token)` on the worker thread and returns its result once it has ended, the windows
  // kept alive meanwhile; what it throws is thrown here, on the GUI thread. The token reports the
  // stop (requested already when the named frame was asked to close before the call); the work
  // should then end soon. Throws std::system_error when no thread can be had (the work has not
  // run then).
  template <class Work>
  std::invoke_result_t<Work&, std::stop_token> run(Work work);

 private:
  void runOnWorker(const std::function<void(std::stop_token)>& work);
  void showOutput();
  void wake();
  int FilterEvent(wxEvent& event) override;

  std::ostream& m_shownOn;
  std::function<void()> m_round;
  std::mutex m_mutex;
  std::condition_variable m_woken;
  bool m_wake = false;   // guarded by m_mutex: output is queued, or the work has ended
  bool m_ended = false;  // guarded by m_mutex
  QueuedOutput m_output{[this] { wake(); }};
  std::stop_source m_stop;
  std::vector<wxWeakRef<wxFrame>> m_closeLater;
  wxWeakRef<wxFrame> m_stopOnClose;
};

template <class Work>
std::invoke_result_t<Work&, std::stop_token> WorkRunner::run(Work work) {
  using Result = std::invoke_result_t<Work&, std::stop_token>;
  if constexpr (std::is_void_v<Result>) {
    runOnWorker([&work](std::stop_token stop) { work(std::move(stop)); });
  } else {
    std::optional<Result> result;
    runOnWorker([&](std::stop_token stop) { result.emplace(work(std::move(stop))); });
    return std::move(*result);
  }
}

}  // namespace toolkit
