// The update pass: its scheduler (pass/scheduler.h) runs it.
#include "updater/updatefiles.h"

#include "updater/pass/scheduler.h"

namespace updater {

PassEnd updatefiles(const settings::Settings& settings, PassObserver& observer,
                    const PassOptions& options, std::stop_token stop) {
  try {
    return Scheduler(settings, observer, options, std::move(stop)).run();
  } catch (const PassStopped&) {
    return PassEnd::Stopped;
  }
}

PassEnd updatefiles(const settings::Settings& settings, std::ostream& out,
                    const PassOptions& options, std::stop_token stop) {
  ProgressLines lines(out);
  return updatefiles(settings, lines, options, std::move(stop));
}

}  // namespace updater
