#include "registry/client_launch.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include "conf/conf.h"

extern char** environ;

namespace registry {

bool runClient(const std::vector<std::string>& arguments) {
  // posix_spawn reports a failed exec to the parent and, unlike execvp, never falls back to
  // running the file through /bin/sh.
  const std::string program = "./" + std::string(conf::CLIENT_FILE);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return true;
}

}  // namespace registry
