// Downloads written whole: streamed into a temporary file beside the target and put over it
// only once the whole answer has arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/update_error.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"

namespace updater {

// Which answers are stored: every answer (its body, an error page's too), or only a success,
// judged by the answer that ended the redirect chain.
enum class Store { AnyAnswer, SuccessOnly };

// What a listed file's line says of it beyond its MD5, for a download to be checked against.
struct Expected {
  // The listed size. A body longer than this is cut off at one byte more and not stored.
  std::optional<std::uint64_t> size;
  bool sha256 = false;  // compute the SHA-256 of the stored bytes too
  // Without a listed size: a body longer than this is cut off at one byte more and not stored.
  std::uint64_t mostBytes = UINT64_MAX;
};

// The free space a download leaves on the target's file system: `bytes` or `percent` of the file
// system's size, whichever is smaller. None by default.
struct Reserve {
  std::uint64_t bytes = 0;
  unsigned percent = 0;
};

// One answer, read whole into a temporary file that is not yet in place.
struct Download {
  // The code of the answer that ended the chain (200 for a source that is no HTTP answer).
  long finalCode = 200;
  // Whether the body was read into the temporary; false when the answer was not stored.
  bool stored = false;
  std::string digest;      // MD5 of the stored bytes; empty when nothing was stored
  std::string sha256;      // SHA-256 of the stored bytes when asked for; else empty
  std::uint64_t size = 0;  // bytes stored
  // The body ran past Expected::size or mostBytes: reading stopped one byte past it, nothing was
  // stored.
  bool tooLong = false;
  std::unique_ptr<platform::WholeFile> file;

  // Puts the temporary over the target. Throws UpdateError naming the target.
  void place(platform::Durability durability = platform::Durability::Ordinary);
};

// Whether a final code is a success (2xx).
bool isSuccess(long code);

// Fetches `url` with the agent `agent` and, when `store` allows the answer, reads its body into a
// temporary file for `target` (a new file of kind `kind`). Memory use does not grow with the
// size of the answer. Nothing is put in place: call Download::place(). An unplaced download's
// temporary is removed when it is destroyed. `expected` adds the size cut and the SHA-256.
// Every download leaves `reserve` free on the target's file system: one whose listed size would
// cross it is not requested, and one that crosses it while it arrives is broken off, its
// temporary removed.
// Throws pullkit::FetchError when the fetch fails (a body past bounds.maxBytes included), and
// UpdateError naming `target` when the temporary cannot be created or written or the download
// would cross the reserve, and DigestError when OpenSSL fails a digest.
Download download(const std::string& url, const std::string& target, const std::string& agent,
                  Store store, platform::FileKind kind = platform::FileKind::Data,
                  const pullkit::Bounds& bounds = {}, const Expected& expected = {},
                  const Reserve& reserve = {});

// Throws UpdateError naming `target` when writing `bytes` more into `target`'s folder would
// cross `reserve` (nothing when the system cannot tell the free space).
void checkRoom(const std::string& target, std::uint64_t bytes, const Reserve& reserve);
}  // namespace updater
