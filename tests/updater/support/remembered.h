// What the digest memory is made to say in the tests of the memory and of the pass that uses it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "names/names.h"
#include "platform/reading.h"
#include "tests/support/test_keys.h"
#include "updater/digests/digest_memory.h"

namespace updatertest {

inline const std::string MEMORY{names::DIGEST_MEMORY_FILE};
inline constexpr std::size_t LIMIT = std::size_t{1} << 20;
inline const std::string ORIGINAL = "the original content";
// What the memory is made to say of "a": only a memory that is used can say it.
inline const std::string LIE = testsupport::md5Of("what the memory says");

// A clock an hour ahead: every file here changed long before a read that begins by it.
inline std::int64_t anHourAhead() {
  return platform::fileTimeNow() + std::chrono::nanoseconds(std::chrono::hours(1)).count();
}

// Writes a memory that remembers LIE for the file "a" as it is now.
inline void rememberLie() {
  updater::DigestMemory memory;
  memory.learn("a", *platform::stampOf("a"), {LIE, {}});
  ASSERT_TRUE(memory.save(MEMORY, LIMIT, [](std::string_view) { return true; }));
}

}  // namespace updatertest
