// What the suites that drive wxWidgets windows without their event loop share.
#pragma once

#include <wx/app.h>

namespace testsupport {

// Lets pending deletions and events run, as the event loop would between user actions.
inline void settle() {
  wxTheApp->ProcessPendingEvents();
  wxTheApp->ProcessIdle();
}

}  // namespace testsupport
