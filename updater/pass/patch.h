// Patches: a file's new content made from its old content and a small zstd frame that uses the
// old content as its reference ("zstd --patch-from" in long mode, so the zstd command rebuilds it
// too). The manifest's patch fields are in patch_field.h.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "platform/files.h"
#include "updater/manifest/patch_field.h"
#include "updater/transfer/reserve.h"

namespace platform {
class FileReader;
class MappedFile;
}  // namespace platform

namespace updater {

class HelperThreads;  // helper_threads.h

// Writes the patch that makes `now` from `old` into `out` (an empty file being written).
// Throws PatchError when zstd fails and platform::FileError when `out` cannot be written.
void makePatch(const platform::MappedFile& old, const platform::MappedFile& now,
               platform::WholeFile& out);

// Why a patch made nothing.
enum class PatchFault {
  TooLarge,    // the old content or the new one is past MAX_PATCHED_BYTES
  Unfit,       // not one zstd frame that makes the size asked for out of the old content:
               // malformed, damaged, for other content (zstd's checksum), or bytes after it
  Lost,        // a mapped byte could not be had: the old file shrank meanwhile, or the disk had
               // no room for the new one after all
  Stopped,     // the stop was requested before the end
  Unreadable,  // the old file or the patch cannot be opened, mapped or read
  NoRoom,      // the new file would cross the free space the reserve keeps
  Unwritable,  // the new file cannot be made or mapped for writing
  NoDecoder,   // zstd cannot start or take its parameters
  NoThread,    // no thread for the digest
};

// What a patch made (a `T`), or why it made nothing; made from either.
template <class T>
class PatchResult {
 public:
  PatchResult(T made) : m_result(std::in_place_index<0>, std::move(made)) {}
  PatchResult(PatchFault fault) : m_result(std::in_place_index<1>, fault) {}

  explicit operator bool() const noexcept { return m_result.index() == 0; }
  // What was made; only when there is something.
  T& operator*() { return std::get<0>(m_result); }
  const T& operator*() const { return std::get<0>(m_result); }
  T* operator->() { return &std::get<0>(m_result); }
  const T* operator->() const { return &std::get<0>(m_result); }
  // Why nothing was made; only when nothing was.
  PatchFault fault() const { return std::get<1>(m_result); }

 private:
  std::variant<T, PatchFault> m_result;
};

// What applyPatch() made.
struct Rebuilt {
  std::string md5;
  std::string sha256;  // empty unless asked for
};

// Rebuilds into `out` (an empty temporary) the `size` bytes that the patch read by `patch` makes
// of `old`, and their MD5 (and SHA-256 when `sha256` is true). The patch must be exactly one zstd
// frame that says it makes `size` bytes (at most MAX_PATCHED_BYTES) and whose window is at most
// 2 GiB; it is read in pieces, the old content is read through its mapping and the new one
// written through a mapping of `out`, so the memory used does not grow with the file. The stop
// is looked at as it goes; `out` holds part of the file when it made nothing. The MD5 is
// computed beside the decoder by a thread of `threads` (of a pool of its own when none is
// given). Throws DigestError only.
PatchResult<Rebuilt> applyPatch(const platform::MappedFile& old, platform::FileReader& patch,
                                std::uint64_t size, bool sha256, platform::WholeFile& out,
                                const std::stop_token& stop = {}, HelperThreads* threads = nullptr);

// A file rebuilt from a patch into a temporary beside its target, not yet in place.
struct RebuiltFile {
  std::unique_ptr<platform::WholeFile> file;
  Rebuilt digests;  // its SHA-256 included
};

// applyPatch() of the file `old` (at most MAX_PATCHED_BYTES) and the patch that the file `patch`
// holds, into a new temporary of `kind` beside `target`, which is made only when `size` bytes
// fit the free space `reserve` keeps; nothing is left behind when nothing is made. Throws
// DigestError only.
PatchResult<RebuiltFile> rebuildFile(const std::string& old, const std::string& patch,
                                     std::uint64_t size, const std::string& target,
                                     platform::FileKind kind, const Reserve& reserve,
                                     const std::stop_token& stop = {},
                                     HelperThreads* threads = nullptr);

// zstd failed to make a patch (makePatch() only).
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
