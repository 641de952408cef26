// Text as the launcher reads it from files and answers: lines, white space and decimal numbers,
// taken as bytes. Header-only on the standard library alone: signing/key_rule.cpp, which uses it,
// is also built on its own at configure time (signing/release_keys.cmake).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// Space, tab, carriage return, line feed, vertical tab and form feed.
inline constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

// `text` without WHITE_SPACE at both ends.
constexpr std::string_view stripWhiteSpace(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(WHITE_SPACE);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(WHITE_SPACE) - begin + 1);
}

// The first line of `bytes` with its line end: up to and with the first line feed, or all of
// `bytes` when it holds none. Lines are cut after every line feed alone.
constexpr std::string_view firstLine(std::string_view bytes) {
  const std::size_t end = bytes.find('\n');
  return bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
}

// Takes firstLine() off the front of `rest` and returns it; empty once `rest` is empty.
constexpr std::string_view takeLine(std::string_view& rest) {
  const std::string_view line = firstLine(rest);
  rest.remove_prefix(line.size());
  return line;
}

// Whether `text` is `digits` lower-case hexadecimal digits, as digests are written.
constexpr bool isLowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of a decimal number written in digits alone (no sign, no blanks; leading zeros
// allowed), or none when `text` is anything else or its value is above `max`.
constexpr std::optional<std::uint64_t> parseDecimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace text
