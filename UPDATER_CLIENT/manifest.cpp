/*
 * Cuts the manifest into lines and fields, and checks and encodes the names in them. The pass
 * calls splitLines() first, then parseLine() on a line, and isUnsafeName() before a name is used
 * for a file or, through encodeForUrl(), in an address. The views returned point into the caller's
 * bytes, which must outlive them.
 */
#include "UPDATER_CLIENT/manifest.h"

namespace updater {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool staysInUrl(char c) {
  static constexpr std::string_view OTHERS = "-._~!$&'()*+,;=:@/";
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || OTHERS.find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  // "a\nb" gives "a\n" and "b"; "a\n" gives one line, and empty input none.
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

ManifestLine parseLine(std::string_view line) {
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos) return {line, std::nullopt};
  const std::string_view rest = line.substr(first + 1);
  // With no second comma, find() returns npos and substr() runs to the end, line feed included.
  return {line.substr(0, first), rest.substr(0, rest.find(','))};
}

std::string_view stripWhiteSpace(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(WHITE_SPACE);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(WHITE_SPACE);
  return text.substr(begin, end - begin + 1);
}

bool isUnsafeName(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') return true;
  while (true) {
    const std::size_t separator = name.find_first_of("/\\");
    // Compares whole components: "a/../b" is caught in the second round, while "..a" passes.
    if (name.substr(0, separator) == "..") return true;
    if (separator == std::string_view::npos) return false;
    name.remove_prefix(separator + 1);
  }
}

std::string encodeForUrl(std::string_view name) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(name.size());
  for (const char c : name) {
    if (staysInUrl(c)) {
      encoded += c;
    } else {
      // char may be signed, and a negative value would index outside DIGITS. Byte 0xC3 gives 12
      // and 3, hence "%C3".
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += DIGITS[byte >> 4];
      encoded += DIGITS[byte & 0x0f];
    }
  }
  return encoded;
}

}  // namespace updater
