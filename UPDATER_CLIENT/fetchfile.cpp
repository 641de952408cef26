#include "UPDATER_CLIENT/fetchfile.h"

#include <algorithm>

#include "UPDATER_CLIENT/md5sum.h"
#include "UPDATER_CLIENT/release.h"
#include "UPDATER_CLIENT/update_error.h"

namespace updater {

namespace {

constexpr std::size_t PIECE_SIZE = std::size_t{256} << 10;

// One per thread, reused for every download: a fresh buffer of this size per file would be
// mapped and faulted in anew each time.
char* pieceBuffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(PIECE_SIZE);
  return buffer.get();
}

}  // namespace

bool isSuccess(long code) { return code >= 200 && code < 300; }

void Download::place() {
  if (!file) return;
  try {
    file->commit();
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  file.reset();
}

Download download(const std::string& url, const std::string& target, const std::string& agent,
                  Store store, platform::FileKind kind, const pullkit::Bounds& bounds,
                  const Expected& expected) {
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
    Md5 md5;
    std::optional<Sha256> sha256;
    if (expected.sha256) sha256.emplace();
    char* const piece = pieceBuffer();
    // With an expected size, never more than one byte past it is read.
    const std::uint64_t limit = expected.size ? *expected.size + 1 : UINT64_MAX;
    while (const std::size_t got =
               stream->read(piece, static_cast<std::size_t>(
                                       std::min<std::uint64_t>(PIECE_SIZE, limit - result.size)))) {
      pullkit::busy();
      result.size += got;
      if (result.size > limit - 1) {
        stream->close();
        result.file.reset();
        result.size = 0;
        result.tooLong = true;
        return result;
      }
      result.file->write(piece, got);
      md5.update(piece, got);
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
