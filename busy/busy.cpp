/*
 * Keeps one process-wide hook and the thread that set it; tick() runs it there, rate-limited by a
 * per-thread time.
 */
#include "busy/busy.h"

#include <mutex>
#include <thread>

namespace busy {

namespace {

struct BusyHook {
  std::mutex mutex;
  std::function<void()> hook;
  std::thread::id owner;
};

BusyHook& busyHook() {
  static BusyHook current;
  return current;
}

}  // namespace

void setHook(std::function<void()> hook) {
  BusyHook& b = busyHook();
  std::lock_guard lock(b.mutex);
  b.hook = std::move(hook);
  b.owner = std::this_thread::get_id();
}

void tick() {
  thread_local auto last = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < INTERVAL) return;
  std::function<void()> hook;
  {
    BusyHook& b = busyHook();
    std::lock_guard lock(b.mutex);
    if (!b.hook || b.owner != std::this_thread::get_id()) return;
    hook = b.hook;
  }
  // Set before the call, so a hook that throws or itself reaches tick() still waits out INTERVAL;
  // the lock is already released.
  last = now;
  hook();
}

}  // namespace busy
