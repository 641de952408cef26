// The update pass as start-up runs it: its progress lines to the runner's output, and its
// progress in the registry window's status bar while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "registry/main_window.h"
#include "settings/settings.h"
#include "toolkit/work_runner.h"
#include "updater/updatefiles.h"

namespace app {

// How often, at most, the status bar shows a new state of the pass.
inline constexpr std::chrono::milliseconds DISPLAY_INTERVAL{250};

// Runs updatefiles with `runner` (the progress lines written to runner.out(), as the overload
// with a stream writes them) while `window`'s status bar shows the pass's progress, taken on the
// GUI thread at the runner's rounds, at most every DISPLAY_INTERVAL. The status bar is at rest
// again when this returns or throws. `afterRound`, when given, is called on the GUI thread after
// each round's display (for tests). Throws what runner.run throws.
updater::PassEnd runShownPass(toolkit::WorkRunner& runner, registry::MainWindow& window,
                              const settings::Settings& settings,
                              const updater::PassOptions& options,
                              const std::function<void()>& afterRound = {});

}  // namespace app
