/*
 * Holds back window closing while a BusyStartUp object lives: the busy hook calls
 * processWindowSystemEvents during pullkit work, the event filter vetoes closes and notes their
 * frames, and the destructor closes those still there.
 */
#include "UPDATER_CLIENT/busy_start_up.h"

#include <wx/frame.h>

#include <algorithm>

#include "UPDATER_CLIENT/window_events.h"
#include "pullkit/pullkit.h"

namespace startup {

BusyStartUp::BusyStartUp() {
  wxEvtHandler::AddFilter(this);
  pullkit::setBusyHook([] { processWindowSystemEvents(); });
}

BusyStartUp::~BusyStartUp() {
  pullkit::setBusyHook({});
  // Has to go before the loop, since the filter would veto these Close() calls again.
  wxEvtHandler::RemoveFilter(this);
  for (const wxWeakRef<wxFrame>& frame : m_closeLater) {
    if (frame) frame->Close();
  }
}

int BusyStartUp::FilterEvent(wxEvent& event) {
  if (event.GetEventType() != wxEVT_CLOSE_WINDOW) return Event_Skip;
  auto& close = static_cast<wxCloseEvent&>(event);
  auto* frame = dynamic_cast<wxFrame*>(close.GetEventObject());
  // A close that cannot be vetoed passes through.
  if (frame == nullptr || !close.CanVeto()) return Event_Skip;
  close.Veto();
  if (std::find(m_closeLater.begin(), m_closeLater.end(), frame) == m_closeLater.end()) {
    m_closeLater.emplace_back(frame);
  }
  return Event_Processed;
}

}  // namespace startup
