/*
 * Holds back the closing of frames while long start-up work runs: the scope adds itself as an
 * event filter and sets a busy hook that processes window-system events. Vetoed frames gather as
 * weak references until the destructor closes them.
 */
#include "registry/busy_scope.h"

#include <wx/frame.h>

#include <algorithm>

#include "pullkit/pullkit.h"
#include "registry/window_events.h"

namespace registry {

BusyScope::BusyScope() {
  wxEvtHandler::AddFilter(this);
  pullkit::setBusyHook([] { processWindowSystemEvents(); });
}

BusyScope::~BusyScope() {
  pullkit::setBusyHook({});
  // The filter goes before the loop, or it would veto these Close() calls too.
  wxEvtHandler::RemoveFilter(this);
  for (const wxWeakRef<wxFrame>& frame : m_closeLater) {
    if (frame) frame->Close();
  }
}

int BusyScope::FilterEvent(wxEvent& event) {
  if (event.GetEventType() != wxEVT_CLOSE_WINDOW) return Event_Skip;
  auto& close = static_cast<wxCloseEvent&>(event);
  auto* frame = dynamic_cast<wxFrame*>(close.GetEventObject());
  if (frame == nullptr || !close.CanVeto()) return Event_Skip;
  close.Veto();
  if (std::find(m_closeLater.begin(), m_closeLater.end(), frame) == m_closeLater.end()) {
    m_closeLater.emplace_back(frame);
  }
  return Event_Processed;
}

}  // namespace registry
