// Keeping the windows alive on the screen while the GUI thread waits outside the event loop (for
// long work on a worker thread, see WorkRunner), without handing any user input to them. One
// implementation per toolkit port.
#pragma once

#include <chrono>

class wxTopLevelWindow;

namespace toolkit {

// Lets the toolkit handle what the window system has sent so far that is not user input
// (exposure, mapping, configuration, focus, the window manager's "are you alive" pings and
// close requests), then paints every shown top-level window that needs it. Keyboard and mouse
// events are held back: they stay queued, in their order, for the event loop. Close requests
// reach the windows as close events (see WorkRunner for holding those back).
// Does nothing when called from inside itself.
void processWindowSystemEvents();

// Processes window-system events (as above) until `window` is mapped on the screen and has
// been painted, or until `bound` has passed. Returns whether it got there.
bool waitUntilOnScreen(wxTopLevelWindow& window, std::chrono::milliseconds bound);

}  // namespace toolkit
