#include "app/startup.h"
#include "conf/settings.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  const settings::Settings settings = settings::Settings::fromBuild();
  return app::run(argc, argv, conf::build::ROUTE_OUTPUT, settings);
}
