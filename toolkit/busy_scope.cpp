/*
 * Postpones window closes until long work ends. The busy hook pumps events, the filter vetoes and
 * records the closes found among them, and the hook then throws if one was for the abandoning
 * frame. The destructor replays the record.
 */
#include "toolkit/busy_scope.h"

#include <wx/app.h>
#include <wx/frame.h>

#include <algorithm>

#include "busy/busy.h"
#include "toolkit/window_events.h"

namespace toolkit {

BusyScope::BusyScope() {
  wxEvtHandler::AddFilter(this);
  busy::setHook([this] {
    processWindowSystemEvents();
    throwIfAbandoned();
  });
}

BusyScope::~BusyScope() {
  busy::setHook({});
  // Must precede the Close() calls below, whose events FilterEvent would otherwise veto again.
  wxEvtHandler::RemoveFilter(this);
  bool closed = false;
  for (const wxWeakRef<wxFrame>& frame : m_closeLater) {
    // Close() stands left of || so that an earlier success cannot skip it.
    if (frame) closed = frame->Close() || closed;
  }
  // A frame's destruction waits for the toolkit's idle time, which otherwise comes only with
  // the next event from the window system.
  if (closed) wxWakeUpIdle();
}

void BusyScope::abandonOnClose(wxFrame& frame) {
  m_abandonOnClose = &frame;
  if (std::find(m_closeLater.begin(), m_closeLater.end(), &frame) != m_closeLater.end()) {
    m_abandoned = true;
  }
}

void BusyScope::throwIfAbandoned() const {
  if (m_abandoned) throw Abandoned{};
}

int BusyScope::FilterEvent(wxEvent& event) {
  if (event.GetEventType() != wxEVT_CLOSE_WINDOW) return Event_Skip;
  auto& close = static_cast<wxCloseEvent&>(event);
  auto* frame = dynamic_cast<wxFrame*>(close.GetEventObject());
  if (frame == nullptr) return Event_Skip;
  if (frame == m_abandonOnClose) m_abandoned = true;
  // A forced close goes through, but has already abandoned the work if it should.
  if (!close.CanVeto()) return Event_Skip;
  close.Veto();
  if (std::find(m_closeLater.begin(), m_closeLater.end(), frame) == m_closeLater.end()) {
    m_closeLater.emplace_back(frame);
  }
  return Event_Processed;
}

}  // namespace toolkit
