// The scheme of an address, as pullkit decides which road a source takes.
#pragma once

#include <string>
#include <string_view>

namespace pullkit {

// The scheme of a text in lower case: the letters before the first ":" when they form a URL
// scheme (a letter, then letters, digits, "+", "-" or "."); empty when the text has none.
// A single letter before ":" is a drive letter, not a scheme ("C:\\x" is a local name).
std::string schemeOf(std::string_view text);

}  // namespace pullkit
