/*
 * Tries up to 50 times, 100 ms apart, to open the display, about five seconds in all, and parks
 * the connection in a global whose deleter closes it.
 */
#include "tests/registry/hold_display.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#ifdef BRANNIX_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace registrytest {

#ifdef BRANNIX_HAVE_X11
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
// The held connection, closed as the process ends.
std::unique_ptr<Display, DisplayCloser> g_held;

}  // namespace
#endif

void holdDisplay() {
#ifdef BRANNIX_HAVE_X11
  if (std::getenv("DISPLAY") == nullptr) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A failed open yields null, which leaves g_held empty for the next attempt.
    g_held.reset(XOpenDisplay(nullptr));
    if (g_held) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
#endif
}

}  // namespace registrytest
