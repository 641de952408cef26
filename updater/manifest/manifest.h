// The version manifest: lines of comma-separated fields, taken as bytes, "name,md5,size=N,
// sha256=HEX", and the names they list. The release line is in release_line.h; the pass's model
// of a line, parsed once, in listed_file.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct FileDigests;  // digest.h

// The fields after the MD5 that the launcher reads, each "key=value" once white space is stripped
// from the field, the key matched exactly. A field the launcher does not know is ignored, so that
// a manifest can carry fields for later launchers, as older launchers ignore these.
enum class ManifestField {
  Size,    // "size=N": the file's size in bytes, a decimal number up to MAX_LISTED_SIZE
  Sha256,  // "sha256=HEX": the file's SHA-256, 64 hexadecimal digits (upper-case ones are the
           // same digits as lower-case ones)
};

// The largest size a file line may give.
inline constexpr std::uint64_t MAX_LISTED_SIZE = std::uint64_t{1} << 62;

// A known field that cannot be taken: given again, or with a value it does not allow.
struct FieldProblem {
  ManifestField field;
  bool repeated = false;   // otherwise the value is malformed
  std::string_view value;  // the malformed value, white space stripped
};

// A manifest line, read once. Field 1 runs to the first comma (the whole line, line end
// included, when there is none); field 2 to the next comma or the end; the fields after it are
// looked up by key. Every view points into the line.
struct ManifestLine {
  std::string_view name;
  std::optional<std::string_view> md5;     // field 2 as it stands; none without a comma
  std::optional<std::uint64_t> size;       // a well-formed "size=N"
  std::optional<std::string_view> sha256;  // a well-formed "sha256=HEX"
  // The first known field that cannot be taken, in the line's order. The fields after field 2
  // then count as absent: `size` and `sha256` are none. A check the line declares never falls
  // away: the pass leaves the line's file as it is (ListedFile::usable()), and a signed manifest
  // is refused (updater::checkManifest).
  std::optional<FieldProblem> problem;
};

// Reads a manifest line. Allocates nothing.
ManifestLine parseLine(std::string_view line);

// What is wrong with the line's fields, as a reason such as "the line of \"NAME\" repeats size=".
// Only for a line with a problem.
std::string describeProblem(const ManifestLine& line);

// A manifest line as the manifest tool writes it: "name,md5,size=N,sha256=HEX" and a line feed.
std::string formatFileLine(std::string_view name, const FileDigests& digests);

// Whether a name reaches outside the working directory: it begins with "/" or "\", or with a
// drive letter and a colon, or one of its components between "/" or "\" separators is "..".
bool isUnsafeName(std::string_view name);

// The longest name the pass takes, and the longest component of one (the usual file systems'
// limit on a name within a folder).
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
inline constexpr std::size_t MAX_COMPONENT_BYTES = 255;

// Why the pass cannot take `name` as a listed file's name, or nothing when it can. The one check
// of a name that the pass and the manifest tool share, so that the tool never lists a name the
// pass skips and the pass never asks for a name the tool refuses: the name is unsafe (above);
// holds a comma (which would end field 1) or a "\" (a separator on Windows alone: releases
// separate folders with "/"); or cannot name a regular file: empty; "." or ".." alone or as its
// last component; ending in "/"; a component longer than MAX_COMPONENT_BYTES or the whole longer
// than MAX_NAME_BYTES; holding a control byte (0x00-0x1F, 0x7F); or a name this system cannot
// hold (see platform/names.h). Whether the name is a local folder is for the caller to check.
std::optional<std::string_view> nameProblem(std::string_view name);

// The name as it goes into a download address: bytes that may stand in a URL path (letters,
// digits, "-._~!$&'()*+,;=:@/") unchanged, every other byte (blanks, control and non-ASCII
// bytes, "%", "?", "#", "\" and the like) as "%" and two upper-case hexadecimal digits.
std::string encodeForUrl(std::string_view name);

}  // namespace updater
