// Patches: a file's new content made from its old content and a small zstd frame that uses the
// old content as its reference ("zstd --patch-from" in long mode, so the zstd command rebuilds it
// too). The manifest's patch fields are in patch_field.h.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest/patch_field.h"

namespace platform {
class FileReader;
class MappedFile;
class WholeFile;
}  // namespace platform

namespace updater {

class HelperThreads;  // helper_threads.h

// Writes the patch that makes `now` from `old` into `out` (an empty file being written).
// Throws PatchError when zstd fails and platform::FileError when `out` cannot be written.
void makePatch(const platform::MappedFile& old, const platform::MappedFile& now,
               platform::WholeFile& out);

// What applyPatch() made.
struct Rebuilt {
  std::string md5;
  std::string sha256;  // empty unless asked for
};

// Rebuilds into `out` (an empty temporary) the `size` bytes that the patch read by `patch` makes
// of `old`, and their MD5 (and SHA-256 when `sha256` is true). The patch must be exactly one zstd
// frame that says it makes `size` bytes (at most MAX_PATCHED_BYTES) and whose window is at most
// 2 GiB; it is read in pieces, the old content is read through its mapping and the new one
// written through a mapping of `out`, so the memory used does not grow with the file. None when
// the patch cannot be applied: malformed, damaged, for other content (zstd's checksum), or the
// old file shrank meanwhile; none as well when `stop` is requested before the end (checked as
// it goes; `out` then holds part of the file). Throws platform::FileError when `out` cannot be
// made or has no room, platform::ReadError when the patch cannot be read, DigestError.
// The MD5 is computed beside the decoder by a thread of `threads` (of a pool of its own when
// none is given).
std::optional<Rebuilt> applyPatch(const platform::MappedFile& old, platform::FileReader& patch,
                                  std::uint64_t size, bool sha256, platform::WholeFile& out,
                                  const std::stop_token& stop = {},
                                  HelperThreads* threads = nullptr);

// zstd failed to make a patch.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
