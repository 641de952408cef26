// Long work on the GUI thread (a fetch waiting on the network, a download, a digest) calls
// busy::tick() often. At most every busy::INTERVAL it runs the hook, which the GUI sets to repaint
// its windows without handling input. The hook runs only on the thread that set it; tick() on
// any other thread does nothing. An empty hook removes it.
// The hook may throw to abandon the work, and tick() lets the exception through: callers hold no
// lock across it and leave nothing half done behind it (a fetch is dropped, a temporary is
// removed by its owner, nothing is put in place).
#pragma once

#include <chrono>
#include <functional>

namespace busy {

inline constexpr std::chrono::milliseconds INTERVAL{100};

void setHook(std::function<void()> hook);
void tick();

}  // namespace busy
