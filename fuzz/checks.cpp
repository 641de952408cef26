/*
 * Reports a failed check and ends the process, and trims text by narrowing the view, without
 * copying.
 */
#include "fuzz/checks.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

std::string_view stripSixBlanks(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // All-blank text is already empty after the first loop; the result points into the caller's
  // bytes, which must outlive it.
  return text;
}

}  // namespace fuzzcheck
