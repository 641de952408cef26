// Patches: a file's new content made from its old content and a small zstd frame that uses the
// old content as its reference ("zstd --patch-from" in long mode, so the zstd command rebuilds it
// too). A manifest line offers one "patch=FROM:SIZE:SHA256" field per patch: FROM is the MD5 of
// the content the patch applies to, SIZE and SHA256 those of the patch itself, which lies on the
// update server under patchName(the line's MD5, FROM).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {
class FileReader;
class MappedFile;
class WholeFile;
}  // namespace platform

namespace updater {

// A well-formed patch field; the views point into its line.
struct PatchField {
  std::string_view from;    // 32 lower-case hexadecimal digits
  std::uint64_t size = 0;   // the patch's bytes, at least 1
  std::string_view sha256;  // 64 lower-case hexadecimal digits
};

// The first well-formed patch field of a manifest line whose FROM is `from`; none when there is
// none. A malformed patch field is ignored, as a field the launcher does not know.
std::optional<PatchField> findPatch(std::string_view line, std::string_view from);

// Whether a manifest line has a well-formed patch field.
bool offersPatches(std::string_view line);

// ",patch=FROM:SIZE:SHA256", a field to add to a file line before its line end.
std::string formatPatchField(std::string_view from, std::uint64_t size, std::string_view sha256);

// The folder of the release that holds its patches; never a game file's folder.
inline constexpr std::string_view PATCH_FOLDER = "brannix-patches";

// Where the patch that makes the content of MD5 `to` from the content of MD5 `from` lies, under
// the update base: "brannix-patches/TO-FROM.zst". Both are 32 hexadecimal digits.
std::string patchName(std::string_view to, std::string_view from);

// The largest old or new content a patch is made for or applied to: the decoder's window, 2 GiB,
// must reach back over both.
inline constexpr std::uint64_t MAX_PATCHED_BYTES = (std::uint64_t{1} << 31) - 1;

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
std::optional<Rebuilt> applyPatch(const platform::MappedFile& old, platform::FileReader& patch,
                                  std::uint64_t size, bool sha256, platform::WholeFile& out,
                                  const std::stop_token& stop = {});

// zstd failed to make a patch.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
