// What the fuzz targets share: a check that holds in every build type, and trimming written
// apart from the launcher's. The properties of a game-file name are in check_name.h.
#pragma once

#include <string_view>

// Aborts with the failed condition on standard error when `condition` does not hold; libFuzzer
// then keeps the input. Unlike assert(), it stays in builds with NDEBUG.
#define FUZZ_CHECK(condition) \
  ((condition) ? void() : fuzzcheck::fail(#condition, __FILE__, __LINE__))

namespace fuzzcheck {

[[noreturn]] void fail(const char* condition, const char* file, int line);

// `text` without space, tab, carriage return, line feed, vertical tab and form feed at both ends:
// written apart from the launcher's own trimming, to check it against.
std::string_view stripSixBlanks(std::string_view text);

}  // namespace fuzzcheck
