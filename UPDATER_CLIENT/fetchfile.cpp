#include "UPDATER_CLIENT/fetchfile.h"

#include "UPDATER_CLIENT/md5sum.h"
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
                  Store store, platform::FileKind kind, const pullkit::Bounds& bounds) {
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
    char* const piece = pieceBuffer();
    while (const std::size_t got = stream->read(piece, PIECE_SIZE)) {
      pullkit::busy();
      result.file->write(piece, got);
      md5.update(piece, got);
    }
    result.digest = md5.finish();
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  stream->close();
  result.stored = true;
  return result;
}

}  // namespace updater
