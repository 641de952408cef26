// The Windows half of platform/open_files.h: a process holds handles and sockets without a limit
// that a program would reach, so there is nothing to raise or count.
#include "platform/open_files.h"

#include <winsock2.h>

#include <cerrno>

namespace platform {

void raiseOpenFileLimit() noexcept {}

ChildFileLimit::ChildFileLimit() noexcept = default;

ChildFileLimit::~ChildFileLimit() = default;

std::optional<std::size_t> openFilesLeft() noexcept { return std::nullopt; }

bool outOfOpenFiles(int code) noexcept {
  return code == EMFILE || code == ENFILE || code == WSAEMFILE || code == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace platform
