/*
 * Overrides three fields of default-constructed settings and leaves the rest as settings::Settings
 * initialises them.
 */
#include "tests/support/test_settings.h"

namespace testsupport {

settings::Settings testSettings() {
  settings::Settings settings;
  settings.website = "www.talvori.example";
  settings.defaultServer = "127.0.0.1";
  settings.routeOutput = false;
  return settings;
}

}  // namespace testsupport
