#include "app/startup.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  const settings::Settings settings = settings::Settings::fromBuild();
  return app::run(argc, argv, settings.routeOutput, settings);
}
