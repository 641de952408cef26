// The scheme test that decides whether a source goes over HTTP or is a local name or text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "pullkit/scheme.h"

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeByte(char c) { return isLower(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// The scheme by its description: the text before the first ":" in lower case, when it is at
// least two bytes long, starts with an ASCII letter, and holds only ASCII letters, digits, "+",
// "-" and "."; else empty.
std::string expectedScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return {};
  if (!isLower(text[0]) && !isUpper(text[0])) return {};
  std::string scheme;
  for (const char c : text.substr(0, colon)) {
    const char lower = isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    if (!isSchemeByte(lower)) return {};
    scheme += lower;
  }
  return scheme;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string scheme = pullkit::schemeOf(text);
  if (!scheme.empty()) {
    FUZZ_CHECK(scheme.size() >= 2);
    FUZZ_CHECK(isLower(scheme[0]));
    for (const char c : scheme) FUZZ_CHECK(isSchemeByte(c));
    FUZZ_CHECK(text.size() > scheme.size() && text[scheme.size()] == ':');
  }
  FUZZ_CHECK(scheme == expectedScheme(text));
  return 0;
}
