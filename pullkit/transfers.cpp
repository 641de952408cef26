#include "pullkit/transfers.h"

#include <strings.h>

namespace pullkit {

std::optional<std::string> headerOf(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

bool Transfers::wait(Id id, std::stop_token stop) {
  for (;;) {
    if (waitFor(id, stop, MEANWHILE)) return true;
    if (stop.stop_requested()) return false;
  }
}

}  // namespace pullkit
