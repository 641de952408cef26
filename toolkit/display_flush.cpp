/*
 * Empties Xlib's output buffer without waiting for the server's replies.
 */
#include "toolkit/display_flush.h"

#include <wx/utils.h>

#if defined(__WXGTK__) && defined(BRANNIX_HAVE_X11)
#include <X11/Xlib.h>
#endif

namespace toolkit {

void flushDisplay() {
#if defined(__WXGTK__) && defined(BRANNIX_HAVE_X11)
  const wxDisplayInfo display = wxGetDisplayInfo();
  // GTK can also run on Wayland, where dpy is no Xlib Display.
  if (display.type == wxDisplayX11 && display.dpy != nullptr) {
    XFlush(static_cast<Display*>(display.dpy));
  }
#endif
}

}  // namespace toolkit
