// Getting window changes onto the screen without handling events.
#pragma once

namespace toolkit {

// Sends the window system's queued requests (such as hiding a window) to the display now.
// Needed before blocking the GUI thread, which would otherwise hold them back.
// Does nothing where the display connection is not X11.
void flushDisplay();

}  // namespace toolkit
