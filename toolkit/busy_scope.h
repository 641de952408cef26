// Long work on the GUI thread (start-up's update pass, a Refresh of the server list), with the
// windows kept alive meanwhile and a way for the user to abandon it.
#pragma once

#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/weakref.h>

#include <vector>

class wxFrame;

namespace toolkit {

// Thrown by busy::tick() inside a BusyScope once the frame whose close abandons the work has
// been asked to close. Deliberately no std::exception, so that a fallback which catches those
// (such as the server list's) never swallows it: catch it where the work was started.
struct Abandoned {};

// While it lives: long work that calls busy::tick() lets the windows repaint and answer the
// window system (see processWindowSystemEvents), and a close request for a frame, from the
// user or the window system, is refused and remembered. A close request for the frame named
// with abandonOnClose, before or after naming it, abandons the work as well: from then on the
// busy hook throws Abandoned after its round of events. When the scope ends, the busy hook is
// removed and each remembered frame that still exists is closed, as it would have been at once;
// the event loop is woken for it, so that the close takes effect without waiting for another
// event.
// User input is never handled meanwhile: it waits for the event loop.
// One at a time, on the GUI thread, after the toolkit has started.
class BusyScope : private wxEventFilter {
 public:
  BusyScope();
  ~BusyScope() override;
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

  // A close request for `frame` abandons the work.
  void abandonOnClose(wxFrame& frame);
  // Throws Abandoned when the work has been abandoned.
  void throwIfAbandoned() const;

 private:
  int FilterEvent(wxEvent& event) override;

  std::vector<wxWeakRef<wxFrame>> m_closeLater;
  wxWeakRef<wxFrame> m_abandonOnClose;
  bool m_abandoned = false;
};

}  // namespace toolkit
