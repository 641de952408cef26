/*
 * Holds the launcher's global settings and the helpers that read them afresh.
 */
#include "conf/conf.h"

namespace conf {

std::vector<ServerEntry> server_list;
std::string update_url{build::UPDATE_URL};
std::string release_keys{build::RELEASE_KEY};

bool signedMode() { return release_keys.find_first_not_of(" \t\r\n\v\f") != std::string::npos; }

std::string remoteFile(std::string_view name) {
  std::string url = update_url;
  // Adds no separator, so update_url has to bring its own.
  url += name;
  return url;
}

}  // namespace conf
