// Runs the update pass in the working directory against the update base address argv[1], with
// argv[2] digest workers when given (the launcher's default otherwise). BRANNIX_BENCH_CA_FILE,
// when set, names the file of certificates trusted for https instead of the system's, so that a
// benchmark can serve https with a throwaway authority of its own. BRANNIX_BENCH_DISPLAY=1 runs
// the pass as the launcher does with its window: the progress lines and the progress view, whose
// snapshot and status text another thread takes four times a second.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "updater/progress_view.h"
#include "updater/updatefiles.h"

namespace {

// The pass with the progress view beside the progress lines, read as the window reads it.
void runShown(const settings::Settings& settings, const updater::PassOptions& options) {
  updater::ProgressLines lines(std::cout);
  updater::ProgressView view;
  updater::BothObservers observers(lines, view);
  std::size_t shown = 0;
  std::jthread display([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // Ends at once at the stop: the pass's time is not the display's.
    for (;;) {
      stopped.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      if (stop.stop_requested()) return;
      const updater::ProgressSnapshot snapshot = view.snapshot();
      shown += updater::statusText(snapshot).size() + updater::statusText(snapshot, true).size() +
               (updater::progressFraction(snapshot) ? 1 : 0);
    }
  });
  updater::updatefiles(settings, observers, options);
  display.request_stop();
  display.join();
  // Keeps the display's work from being left out as unused.
  if (shown == 1) std::fprintf(stderr, "the display showed a single character\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s UPDATE_BASE_ADDRESS [DIGEST_WORKERS]\n", argv[0]);
    return 2;
  }
  settings::Settings settings;
  settings.updateUrl = argv[1];
  if (const char* caFile = std::getenv("BRANNIX_BENCH_CA_FILE"); caFile && *caFile)
    settings.limits.transport.caFile = caFile;
  updater::PassOptions options;
  if (argc == 3) options.digestWorkers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  try {
    if (const char* shown = std::getenv("BRANNIX_BENCH_DISPLAY");
        shown && std::string(shown) == "1") {
      runShown(settings, options);
    } else {
      updater::updatefiles(settings, std::cout, options);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
