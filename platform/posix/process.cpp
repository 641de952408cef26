// The POSIX half of platform/process.h.
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/open_files.h"

extern char** environ;

namespace platform {

ProcessId currentProcessId() { return static_cast<ProcessId>(::getpid()); }

bool processExists(ProcessId id) {
  const auto pid = static_cast<pid_t>(id);
  if (pid <= 0 || static_cast<ProcessId>(pid) != id) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool runProgram(const std::string& program, const std::vector<std::string>& arguments) {
  // A name without a slash would be looked up nowhere by posix_spawn, but "./" makes plain that
  // the file in the working directory is meant. posix_spawn reports a failed exec to the parent
  // and, unlike execvp, never falls back to running the file through /bin/sh.
  const std::string path = program.find('/') == std::string::npos ? "./" + program : program;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const ChildFileLimit childLimit;  // the client gets the limit the launcher was started with
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
