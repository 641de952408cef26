// Runs the update pass in the working directory against the update base address given, with the
// digest workers given (the launcher's default otherwise), and every "--mirror URL" before them as
// a further source, in order (Settings::mirrors). The limits are the launcher's own: "--limits"
// prints the connect limits and the stall time of these settings in milliseconds, a
// "connect MS" line (the last source's), a "connect-before-next MS" line (a source's while another
// is left) and a "stall MS" line (the silence that moves a transfer on), instead of running the
// pass. BRANNIX_BENCH_CA_FILE,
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "updater/progress/progress_text.h"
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
      for (const std::string& text : updater::statusTexts(snapshot)) shown += text.size();
      shown += updater::progressFraction(snapshot) ? 1 : 0;
    }
  });
  updater::updatefiles(settings, observers, options);
  display.request_stop();
  display.join();
  // Keeps the display's work from being left out as unused.
  if (shown == 1) std::fprintf(stderr, "the display showed a single character\n");
}

// The command line: options first, then the update base address and the digest workers.
struct Arguments {
  std::vector<std::string> mirrors;
  bool printLimits = false;
  std::vector<std::string> positional;
};

// nullopt when the command line is not of the usage's form.
std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    const std::string_view option = argv[i];
    if (option == "--limits") {
      arguments.printLimits = true;
    } else if (option == "--mirror" && i + 1 < argc) {
      arguments.mirrors.emplace_back(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  arguments.positional.assign(argv + i, argv + argc);
  const std::size_t count = arguments.positional.size();
  if (count != 1 && count != 2) return std::nullopt;
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: %s [--mirror URL]... [--limits] UPDATE_BASE_ADDRESS [DIGEST_WORKERS]\n",
                 argv[0]);
    return 2;
  }
  settings::Settings settings;
  settings.updateUrl = arguments->positional[0];
  settings.mirrors = arguments->mirrors;
  if (const char* caFile = std::getenv("BRANNIX_BENCH_CA_FILE"); caFile && *caFile)
    settings.limits.transport.caFile = caFile;
  if (arguments->printLimits) {
    const pullkit::Transport& transport = settings.limits.transport;
    std::printf("connect %lld\nconnect-before-next %lld\nstall %lld\n",
                static_cast<long long>(transport.connectTimeout.count()),
                static_cast<long long>(transport.connectTimeoutBeforeNext.count()),
                static_cast<long long>(transport.silenceTimeout.count()));
    return 0;
  }
  updater::PassOptions options;
  if (arguments->positional.size() == 2)
    options.digestWorkers =
        static_cast<unsigned>(std::strtoul(arguments->positional[1].c_str(), nullptr, 10));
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
