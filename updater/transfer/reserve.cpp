/*
 * Works out how much may be written to a target's disk above the reserve, and turns a shortfall
 * into an UpdateError.
 */
#include "updater/transfer/reserve.h"

#include <algorithm>

#include "platform/files.h"
#include "updater/pass/update_error.h"

namespace updater {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

std::optional<Room> roomFor(const std::string& target, const Reserve& reserve,
                            std::uint64_t promised) {
  const std::optional<platform::DiskSpace> space = platform::diskSpace(platform::folderOf(target));
  if (!space) return std::nullopt;
  // Dividing first keeps the product within 64 bits for percentages up to 100.
  const std::uint64_t kept = std::min(reserve.bytes, space->capacity / 100 * reserve.percent);
  const std::uint64_t left = space->available > kept ? space->available - kept : 0;
  // With 30 left and 50 promised this gives 0, where a plain subtraction would wrap.
  return Room{left - std::min(left, promised), kept};
}

void noRoom(const std::string& target, const std::string& needs, const Room& room) {
  throw UpdateError(target, "not enough free space for " + target + ": it needs " + needs +
                                ", and " + mebibytes(room.left) + " can be used before the " +
                                mebibytes(room.reserve) + " kept free on its disk");
}

void checkRoom(const std::string& target, std::uint64_t bytes, const Reserve& reserve) {
  const std::optional<Room> room = roomFor(target, reserve);
  // Unknown free space passes, and so does a write that fills the room exactly.
  if (room && bytes > room->left) noRoom(target, mebibytes(bytes), *room);
}

}  // namespace updater
