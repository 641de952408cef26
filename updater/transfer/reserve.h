// The free space the game's disk keeps while the pass writes to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace updater {

// The free space a download leaves on the target's file system: `bytes` or `percent` of the file
// system's size, whichever is smaller. None by default.
struct Reserve {
  std::uint64_t bytes = 0;
  unsigned percent = 0;
};

// The room for writing into `target`'s folder: how many bytes may still be written before the
// reserve is crossed, less `promised` bytes that other writers will take, and the reserve; none
// when the system cannot tell.
struct Room {
  std::uint64_t left = 0;
  std::uint64_t reserve = 0;
};
std::optional<Room> roomFor(const std::string& target, const Reserve& reserve,
                            std::uint64_t promised = 0);

// Throws UpdateError naming `target`: it needs `needs` (said in words) where `room` is left.
[[noreturn]] void noRoom(const std::string& target, const std::string& needs, const Room& room);

// `bytes` in whole MiB, rounded up, with the unit.
std::string mebibytes(std::uint64_t bytes);

// Throws UpdateError naming `target` when writing `bytes` more into `target`'s folder would
// cross `reserve` (nothing when the system cannot tell the free space).
void checkRoom(const std::string& target, std::uint64_t bytes, const Reserve& reserve);

}  // namespace updater
