#include "registry/client_launch.h"

#include "names/names.h"
#include "platform/process.h"

namespace registry {

bool runClient(const std::vector<std::string>& arguments) {
  return platform::runProgram(std::string(names::CLIENT_FILE), arguments);
}

}  // namespace registry
