// The launcher as the test suite starts it: the real entry, with the update base address taken
// from BRANNIX_TEST_UPDATE_URL, the release keys from BRANNIX_TEST_RELEASE_KEY and output routing
// from BRANNIX_TEST_ROUTE_OUTPUT ("1" routes) and a mirror from BRANNIX_TEST_MIRROR, so that it
// can run against loopback servers on any platform. Built for the tests only.
#include <cstdlib>
#include <string_view>

#include "app/startup.h"
#include "platform/open_files.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  platform::raiseOpenFileLimit();  // as the launcher's own entry
  settings::Settings settings = settings::Settings::fromBuild();
  if (const char* url = std::getenv("BRANNIX_TEST_UPDATE_URL")) settings.updateUrl = url;
  if (const char* mirror = std::getenv("BRANNIX_TEST_MIRROR")) settings.mirrors = {mirror};
  // Unsigned unless the test gives keys, whatever the build's own setting.
  const char* keys = std::getenv("BRANNIX_TEST_RELEASE_KEY");
  settings.releaseKeys = signing::parseKeyList(keys != nullptr ? keys : "");
  const char* route = std::getenv("BRANNIX_TEST_ROUTE_OUTPUT");
  return app::run(argc, argv, route != nullptr && std::string_view(route) == "1", settings);
}
