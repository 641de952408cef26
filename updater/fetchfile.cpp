#include "updater/fetchfile.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "busy/busy.h"
#include "updater/digest.h"
#include "updater/digest_pipe.h"
#include "updater/update_error.h"

namespace updater {

namespace {

// One per thread, reused for every download: fresh pieces per file would be mapped and faulted
// in anew each time, and a fresh digest thread started.
DigestPipe& downloadDigest() {
  thread_local DigestPipe pipe;
  return pipe;
}

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

// How many bytes may still be written into `target`'s folder before the reserve is crossed, and
// the reserve; none when the system cannot tell.
std::optional<std::pair<std::uint64_t, std::uint64_t>> roomAndReserve(const std::string& target,
                                                                      const Reserve& kept) {
  const std::optional<platform::DiskSpace> space = platform::diskSpace(platform::folderOf(target));
  if (!space) return std::nullopt;
  const std::uint64_t reserve = std::min(kept.bytes, space->capacity / 100 * kept.percent);
  return std::pair(space->available > reserve ? space->available - reserve : 0, reserve);
}

[[noreturn]] void noRoom(const std::string& target, const std::string& needs,
                         std::uint64_t room, std::uint64_t reserve) {
  throw UpdateError(target, "not enough free space for " + target + ": it needs " + needs +
                                ", and " + mebibytes(room) + " can be used before the " +
                                mebibytes(reserve) + " kept free on its disk");
}

}  // namespace

void checkRoom(const std::string& target, std::uint64_t bytes, const Reserve& reserve) {
  const auto room = roomAndReserve(target, reserve);
  if (room && bytes > room->first) noRoom(target, mebibytes(bytes), room->first, room->second);
}

bool isSuccess(long code) { return code >= 200 && code < 300; }

void Download::place(platform::Durability durability) {
  if (!file) return;
  try {
    file->commit(durability);
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  file.reset();
}

Download download(const std::string& url, const std::string& target, const std::string& agent,
                  Store store, platform::FileKind kind, const pullkit::Bounds& bounds,
                  const Expected& expected, const Reserve& reserve) {
  const auto room = roomAndReserve(target, reserve);
  if (room && expected.size && *expected.size > room->first) {
    noRoom(target, mebibytes(*expected.size), room->first, room->second);
  }
  const std::unique_ptr<pullkit::SourceStream> stream =
      pullkit::pullKit(url, std::nullopt, std::nullopt, agent, bounds);
  Download result;
  result.finalCode = stream->finalCode().value_or(200);
  if (store == Store::SuccessOnly && !isSuccess(result.finalCode)) {
    stream->close();
    return result;
  }

  try {
    result.file = std::make_unique<platform::WholeFile>(target, kind);
    DigestPipe& md5 = downloadDigest();
    md5.restart();
    std::optional<Sha256> sha256;
    if (expected.sha256) sha256.emplace();
    // Never more than one byte past the size or the cut is read.
    const std::uint64_t most = expected.size.value_or(expected.mostBytes);
    const std::uint64_t limit = most == UINT64_MAX ? UINT64_MAX : most + 1;
    for (char* piece = md5.piece();; piece = md5.piece()) {
      const std::size_t got = stream->read(
          piece, static_cast<std::size_t>(
                     std::min<std::uint64_t>(DigestPipe::PIECE_SIZE, limit - result.size)));
      if (got == 0) break;
      busy::tick();
      result.size += got;
      if (result.size > limit - 1) {
        stream->close();
        result.file.reset();
        result.size = 0;
        result.tooLong = true;
        return result;
      }
      if (room && result.size > room->first) {
        noRoom(target, "more than " + mebibytes(room->first), room->first, room->second);
      }
      md5.feed(got);  // digested on a thread of its own while it is written and the next arrives
      result.file->write(piece, got);
      if (sha256) sha256->update(piece, got);
    }
    result.digest = md5.finish();
    if (sha256) result.sha256 = sha256->finish();
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  stream->close();
  result.stored = true;
  return result;
}

}  // namespace updater
