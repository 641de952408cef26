// The patch fields of a manifest line: "patch=FROM:SIZE:SHA256", one per patch. FROM is the MD5
// of the content the patch applies to, SIZE and SHA256 those of the patch itself, which lies on
// the update server under patchName(the line's MD5, FROM). Making and applying patches: patch.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The well-formed patch fields of a manifest line, in its order.
std::vector<PatchField> patchFields(std::string_view line);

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

}  // namespace updater
