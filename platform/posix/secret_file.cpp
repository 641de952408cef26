#include "platform/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {

void writeSecretFile(const std::string& name, std::string_view bytes) {
  auto fail = [&](const std::string& what) {
    return FileError(name, "cannot write " + name + ": " + what);
  };
  // Created with its final mode: a mode set after the creation would leave a moment in which
  // others could open the file and read what is written later.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno == EEXIST ? "it exists already" : std::strerror(errno));
  std::string_view rest = bytes;
  int error = 0;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(name.c_str());
    throw fail(std::strerror(error));
  }
}

}  // namespace platform
