// Start-up work on the GUI thread before the event loop, with the windows kept alive meanwhile.
#pragma once

#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/weakref.h>

#include <vector>

class wxFrame;

namespace registry {

// While it lives: long work that calls pullkit::busy() lets the windows repaint and answer the
// window system (see processWindowSystemEvents), and a close request for a frame, from the
// user or the window system, is refused and remembered. When it ends, the busy hook is removed
// and each remembered frame that still exists is closed, as it would have been at once.
// User input is never handled meanwhile: it waits for the event loop.
// One at a time, on the GUI thread, after the toolkit has started.
class BusyScope : private wxEventFilter {
 public:
  BusyScope();
  ~BusyScope() override;
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  int FilterEvent(wxEvent& event) override;

  std::vector<wxWeakRef<wxFrame>> m_closeLater;
};

}  // namespace registry
