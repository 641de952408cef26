// The version manifest: lines of comma-separated fields, taken as bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// The bytes cut after every line feed; each line keeps its line end, and a last line without
// one is a line too.
std::vector<std::string> splitLines(std::string_view bytes);

// The two fields of a manifest line that the pass uses. Field 1 runs to the first comma (the
// whole line, line end included, when there is none); field 2 to the next comma or the end.
struct ManifestLine {
  std::string_view name;
  std::optional<std::string_view> digest;
};
ManifestLine parseLine(std::string_view line);

// `text` without leading and trailing space, tab, carriage return, line feed, vertical tab
// and form feed.
std::string_view stripWhiteSpace(std::string_view text);

// Whether a name reaches outside the working directory: it begins with "/" or "\", or with a
// drive letter and a colon, or one of its components between "/" or "\" separators is "..".
bool isUnsafeName(std::string_view name);

// The name as it goes into a download address: bytes that may stand in a URL path (letters,
// digits, "-._~!$&'()*+,;=:@/") unchanged, every other byte (blanks, control and non-ASCII
// bytes, "%", "?", "#", "\" and the like) as "%" and two upper-case hexadecimal digits.
std::string encodeForUrl(std::string_view name);

}  // namespace updater
