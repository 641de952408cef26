// The launcher's entry: start the toolkit, build the registry window, run the update pass, then
// the event loop until the last window is closed.
#pragma once

#include "settings/settings.h"

namespace app {

// The line written when no display can be reached.
#if defined(_WIN32)
inline constexpr const char* NO_DISPLAY_MESSAGE = "Unable to create GUI";
#elif defined(__APPLE__)
inline constexpr const char* NO_DISPLAY_MESSAGE =
    "Brannix needs access to the screen: start it from a logged-in desktop session.";
#else
inline constexpr const char* NO_DISPLAY_MESSAGE =
    "Unable to access the X Display, is $DISPLAY set properly?";
#endif

// Exit status after a failure that ends the program.
inline constexpr int FAILURE_STATUS = 2;
// Exit status after the self-update hand-off: patch.bin and patch.bat are in place.
inline constexpr int HAND_OFF_STATUS = 1;

// Runs the launcher and returns its exit status: 0 after the last window was closed, also when
// the registry window is closed during the update pass (the pass stops where it is, the file
// being downloaded is left as it was, and the event loop is never entered), 1 when no display
// can be reached, FAILURE_STATUS when construction or the update pass fails (the report goes to
// standard error), HAND_OFF_STATUS after the self-update hand-off (the event loop is never
// entered). With routeOutput, standard output and standard error are shown in an output window.
// The argument "--verify" makes the update pass read every listed file instead of trusting the
// digests it remembers. "--report FILE" shows the end of FILE in a message box and returns 0 once
// it is dismissed (1 without a display), and nothing else runs. Other arguments are ignored.
// After a failure with routing on, the output window, showing the report, stays open until the
// user closes it (the other windows are closed at once).
// `settings` must outlive the call.
int run(int argc, char** argv, bool routeOutput, const settings::Settings& settings);

}  // namespace app
