#include "tests/registry/hold_display.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef BRANNIX_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace registrytest {

void holdDisplay() {
#ifdef BRANNIX_HAVE_X11
  if (std::getenv("DISPLAY") == nullptr) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Kept open until the process ends.
    if (XOpenDisplay(nullptr) != nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
#endif
}

}  // namespace registrytest
