#include "conf/conf.h"

namespace conf {

std::vector<ServerEntry> server_list;
std::string update_url{build::UPDATE_URL};

std::string remoteFile(std::string_view name) {
  std::string url = update_url;
  url += name;
  return url;
}

}  // namespace conf
