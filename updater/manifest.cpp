/*
 * Splits manifest lines, judges the names in them and encodes names for URLs. LineQueue reads
 * m_bytes from m_next on and turns to m_back once the bytes are used up; peek() follows the same
 * order with a Position of its own. nameProblem() is the fuller test of a name and calls
 * isUnsafeName() for the part about leaving the directory. The line and field views point into the
 * bytes they were cut from.
 */
#include "updater/manifest.h"

#include <algorithm>

#include "platform/names.h"

namespace updater {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool staysInUrl(char c) {
  // '%' is not in this set, so a percent sign in a name becomes "%25" and is not taken for an
  // escape; '?' and '#' are encoded too.
  static constexpr std::string_view OTHERS = "-._~!$&'()*+,;=:@/";
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || OTHERS.find(c) != std::string_view::npos;
}

}  // namespace

namespace {

// The manifest's line that starts at `offset`, with its line end.
std::string_view lineAt(std::string_view bytes, std::size_t offset) {
  const std::string_view rest = bytes.substr(offset);
  const std::size_t end = rest.find('\n');
  return rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
}

}  // namespace

std::string_view LineQueue::pop() {
  if (m_next < m_bytes.size()) {
    const std::string_view line = lineAt(m_bytes, m_next);
    m_next += line.size();
    return line;
  }
  const std::string_view line = m_back.front();
  m_back.pop_front();
  ++m_backTaken;
  return line;
}

std::optional<std::string_view> LineQueue::peek(Position& at) const {
  at.offset = std::max(at.offset, m_next);
  if (at.offset < m_bytes.size()) {
    const std::string_view line = lineAt(m_bytes, at.offset);
    at.offset += line.size();
    return line;
  }
  at.back = std::max(at.back, m_backTaken);
  if (at.back - m_backTaken >= m_back.size()) return std::nullopt;
  // at.back counts from the first line put back, while m_back has lost those taken: with at.back 3
  // and m_backTaken 2 this reads m_back[1].
  return m_back[at.back++ - m_backTaken];
}

ManifestLine parseLine(std::string_view line) {
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos) return {line, std::nullopt};
  const std::string_view rest = line.substr(first + 1);
  // "a,b,c" gives "a" and "b". Without a second comma the MD5 field runs to the end of the line,
  // line end included.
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
    // Whole components are compared: "a/../b" is unsafe, "a..b" is not.
    if (name.substr(0, separator) == "..") return true;
    if (separator == std::string_view::npos) return false;
    name.remove_prefix(separator + 1);
  }
}

std::optional<std::string_view> nameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > MAX_NAME_BYTES) return "the name is longer than 4096 bytes";
  if (std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
        // without the cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return "the name holds a control character";
  }
  if (isUnsafeName(name)) return "the name reaches outside the game directory";
  std::string_view rest = name;
  for (;;) {
    const std::size_t separator = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, separator);
    if (component.size() > MAX_COMPONENT_BYTES) {
      return "a part of the name is longer than 255 bytes";
    }
    if (separator == std::string_view::npos) {
      // Reached for the last component alone, so "dir/" is refused here while "a//b" passes this
      // test.
      if (component.empty() || component == "." || component == "..") {
        return "the name does not name a file";
      }
      break;
    }
    rest.remove_prefix(separator + 1);
  }
  if (!platform::isNameUsableHere(name)) return "this system cannot hold a file of that name";
  return std::nullopt;
}

std::string encodeForUrl(std::string_view name) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(name.size());
  for (const char c : name) {
    if (staysInUrl(c)) {
      encoded += c;
    } else {
      // The cast keeps the table index within 0 to 15: byte 0xE9 becomes "%E9".
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += DIGITS[byte >> 4];
      encoded += DIGITS[byte & 0x0f];
    }
  }
  return encoded;
}

}  // namespace updater
