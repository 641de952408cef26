/*
 * Runs the client under its configured file name, passing the arguments on unchanged.
 */
#include "registry/client_launch.h"

#include "conf/conf.h"
#include "platform/process.h"

namespace registry {

bool runClient(const std::vector<std::string>& arguments) {
  return platform::runProgram(std::string(conf::CLIENT_FILE), arguments);
}

}  // namespace registry
