// The system's limit on the files (and sockets) a process holds open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// Raises the process's soft limit on open files to its hard limit, as far as the system allows
// (on macOS no further than OPEN_MAX); called once, early, by the program's entry. Changes
// nothing where the system refuses, or has no such limit (Windows).
void raiseOpenFileLimit() noexcept;

// While one lives, the soft limit on open files is the one the process had before
// raiseOpenFileLimit() raised it, so that a program started meanwhile gets the limit it would
// have had (a program that closes or polls every descriptor up to its limit, or uses select(),
// may not cope with a raised one); the raised limit comes back when it goes. Changes nothing
// where the limit was not raised. Descriptors open above the lower limit stay usable.
class ChildFileLimit {
 public:
  ChildFileLimit() noexcept;
  ~ChildFileLimit();
  ChildFileLimit(const ChildFileLimit&) = delete;
  ChildFileLimit& operator=(const ChildFileLimit&) = delete;

 private:
  std::uint64_t m_raised = 0;  // the soft limit to put back; 0: none
};

// How many more files the process may open now: its limit on open files less those it holds.
// None where the system sets no such limit (Windows), or the limit is past counting (then
// anything the launcher needs is left).
std::optional<std::size_t> openFilesLeft() noexcept;

// Whether the system error `code` (errno; on Windows also a socket error) says that no file
// could be opened because the process or the system holds as many as it may.
bool outOfOpenFiles(int code) noexcept;

}  // namespace platform
