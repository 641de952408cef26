/*
 * Finds the patch offers in a raw manifest line and writes the texts that go with them. One scan
 * walks the fields after the MD5 and hands the well-formed ones to a callback, which ends the walk
 * by returning true; the look-up and the full listing differ only in that callback. The fields
 * found are views, so the line's bytes must outlive them.
 */
#include "updater/manifest/patch_field.h"

#include "text/text.h"

namespace updater {

namespace {

constexpr std::size_t MD5_DIGITS = 32;
constexpr std::size_t SHA256_DIGITS = 64;
constexpr std::string_view PATCH_KEY = "patch=";

// The patch field `field` (white space stripped) stands for, if it is a well-formed one.
std::optional<PatchField> readPatchField(std::string_view field) {
  if (!field.starts_with(PATCH_KEY)) return std::nullopt;
  field.remove_prefix(PATCH_KEY.size());
  const std::size_t first = field.find(':');
  // With no first colon the search starts at npos and finds nothing, so the one test of `second`
  // covers both. In "F:12:S" the colons are at 1 and 4, and the size is the 2 bytes from 2: "12".
  const std::size_t second = field.find(':', first == field.npos ? first : first + 1);
  if (second == field.npos) return std::nullopt;
  PatchField patch;
  patch.from = field.substr(0, first);
  const std::optional<std::uint64_t> size =
      text::parseDecimal(field.substr(first + 1, second - first - 1), MAX_PATCHED_BYTES);
  patch.sha256 = field.substr(second + 1);
  // A third colon would land in `sha256` and fail its digit check.
  if (!size || *size == 0 || !text::isLowerHex(patch.from, MD5_DIGITS) ||
      !text::isLowerHex(patch.sha256, SHA256_DIGITS)) {
    return std::nullopt;
  }
  patch.size = *size;
  return patch;
}

// Calls `visit` with every well-formed patch field of `line` until it returns true.
template <typename Visit>
std::optional<PatchField> firstPatch(std::string_view line, Visit visit) {
  std::size_t at = line.find(',');
  if (at == line.npos) return std::nullopt;
  at = line.find(',', at + 1);  // the fields after the MD5
  while (at != line.npos) {
    const std::size_t end = line.find(',', at + 1);
    const std::string_view field =
        text::stripWhiteSpace(line.substr(at + 1, end == line.npos ? line.npos : end - at - 1));
    if (const std::optional<PatchField> patch = readPatchField(field); patch && visit(*patch)) {
      return patch;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

// The comparison is byte for byte, so a `from` with upper-case digits finds nothing.
std::optional<PatchField> findPatch(std::string_view line, std::string_view from) {
  return firstPatch(line, [from](const PatchField& patch) { return patch.from == from; });
}

std::vector<PatchField> patchFields(std::string_view line) {
  std::vector<PatchField> fields;
  // Returning false each time carries the scan to the line's end.
  firstPatch(line, [&fields](const PatchField& patch) {
    fields.push_back(patch);
    return false;
  });
  return fields;
}

std::string formatPatchField(std::string_view from, std::uint64_t size, std::string_view sha256) {
  return "," + std::string(PATCH_KEY) + std::string(from) + ":" + std::to_string(size) + ":" +
         std::string(sha256);
}

std::string patchName(std::string_view to, std::string_view from) {
  return std::string(PATCH_FOLDER) + "/" + std::string(to) + "-" + std::string(from) + ".zst";
}

}  // namespace updater
