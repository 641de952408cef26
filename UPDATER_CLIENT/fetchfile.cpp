#include "UPDATER_CLIENT/fetchfile.h"

#include <algorithm>

#include "UPDATER_CLIENT/digest_pipe.h"
#include "UPDATER_CLIENT/release.h"
#include "UPDATER_CLIENT/update_error.h"

namespace updater {

namespace {

// One per thread, reused for every download: fresh pieces per file would be mapped and faulted
// in anew each time, and a fresh digest thread started.
DigestPipe& downloadDigest() {
  thread_local DigestPipe pipe;
  return pipe;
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
    DigestPipe& md5 = downloadDigest();
    md5.restart();
    std::optional<Sha256> sha256;
    if (expected.sha256) sha256.emplace();
    // With an expected size, never more than one byte past it is read.
    const std::uint64_t limit = expected.size ? *expected.size + 1 : UINT64_MAX;
    for (char* piece = md5.piece();; piece = md5.piece()) {
      const std::size_t got = stream->read(
          piece, static_cast<std::size_t>(
                     std::min<std::uint64_t>(DigestPipe::PIECE_SIZE, limit - result.size)));
      if (got == 0) break;
      pullkit::busy();
      result.size += got;
      if (result.size > limit - 1) {
        stream->close();
        result.file.reset();
        result.size = 0;
        result.tooLong = true;
        return result;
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
