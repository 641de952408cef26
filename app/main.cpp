#include "app/startup.h"
#include "platform/open_files.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  platform::raiseOpenFileLimit();  // before the settings take their bound on open files from it
  const settings::Settings settings = settings::Settings::fromBuild();
  return app::run(argc, argv, settings.routeOutput, settings);
}
