// The pass with its digest memory: trusted unless every file is to be verified, giving way to
// what the pass wrote, and kept up to date.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "names/names.h"
#include "platform/reading.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/remembered.h"
#include "tests/updater/support/update_pass.h"
#include "updater/digests/digest_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::writeFile;

using updatertest::anHourAhead;
using updatertest::LIE;
using updatertest::LIMIT;
using updatertest::MEMORY;
using updatertest::ORIGINAL;
using updatertest::rememberLie;

using DigestMemoryTest = testsupport::InTempDir;

class RememberingPass : public updatertest::UpdatePass {};

// The pass answers from the memory (here made to lie about "a", which only a memory in use can
// make it believe), --verify reads every file instead, and the pass writes what it learnt.
TEST_F(RememberingPass, TrustsTheMemoryUnlessToldToVerifyAndRemembersWhatItLearnt) {
  const std::string fresh = "the fresh content of a";
  writeFile("a", ORIGINAL);
  rememberLie();
  serve({{"version.dat", {{200, "a," + LIE + "\n"}}}, {"a", {{200, fresh}}}});
  EXPECT_EQ(runPass().steps, updatertest::passSteps({}));
  EXPECT_EQ(readFile("a"), ORIGINAL);

  serve({{"version.dat", {{200, "a," + md5Of(fresh) + "\n"}}}, {"a", {{200, fresh}}}});
  rememberLie();
  updater::PassOptions verify;
  verify.verifyAll = true;
  EXPECT_EQ(runPass(verify).steps, updatertest::passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), fresh);

  const std::unique_ptr<updater::DigestMemory> memory = updater::DigestMemory::load(MEMORY, LIMIT);
  const std::optional<updater::Remembered> remembered =
      memory->recall("a", *platform::stampOf("a"));
  ASSERT_TRUE(remembered) << "the download was not remembered";
  EXPECT_EQ(remembered->md5, md5Of(fresh));
}

// Remembered digests taken ahead of a line's step give way to what the pass wrote meanwhile,
// under the same name and under another name of the same file.
TEST_F(RememberingPass, RememberedDigestsGiveWayToWhatThePassWrote) {
  const std::string OLD = "old content of a", NEW = "new content of a";
  writeFile("a", OLD);
  {
    updater::DigestMemory memory;
    for (const char* name : {"a", "./a"}) {
      memory.learn(name, *platform::stampOf("a"), {md5Of(OLD), {}});
    }
    ASSERT_TRUE(memory.save(MEMORY, LIMIT, [](std::string_view) { return true; }));
  }
  const std::string line = "," + md5Of(NEW) + "\n";
  serve({{"version.dat", {{200, "a" + line + "./a" + line + "a" + line}}}, {"a", {{200, NEW}}}});

  EXPECT_EQ(runPass().steps, updatertest::passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), NEW);
}

// A change the memory cannot see by size and modification time alone is found by the pass.
TEST_F(RememberingPass, AFileChangedWithItsSizeAndModificationTimeKeptIsDownloaded) {
  writeFile("a", ORIGINAL);
  serve({{"version.dat", {{200, "a," + md5Of(ORIGINAL) + "\n"}}}, {"a", {{200, ORIGINAL}}}});
  updater::PassOptions later;
  later.clock = anHourAhead;
  EXPECT_EQ(runPass(later).steps, updatertest::passSteps({}));
  ASSERT_EQ(updater::DigestMemory::load(MEMORY, LIMIT)->size(), 1u) << "nothing was remembered";

  const fs::file_time_type modified = fs::last_write_time("a");
  writeFile("a", std::string(ORIGINAL.size(), 'x'));
  fs::last_write_time("a", modified);
  EXPECT_EQ(runPass().steps, updatertest::passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), ORIGINAL);
}

// What the pass placed itself is trusted at the next start, however recently it was placed: the
// start after a fresh install reads nothing. Each file is given a time in the past (the answer's
// "Last-Modified", else when its download began) that any later write would move.
TEST_F(RememberingPass, WhatThePassPlacedIsRememberedAtOnce) {
  const std::string A = "content of a", B = "content of b", C = "content of c";
  const std::string manifest = "a," + md5Of(A) + "\nb," + md5Of(B) +
                               ",size=" + std::to_string(B.size()) +
                               ",sha256=" + testsupport::sha256Of(B) + "\nc," + md5Of(C) + "\n";
  writeFile("c", "old content of c");
  serve({{"version.dat", {{200, manifest}}},
         {"a", {{200, A}}},
         {"b", {{200, B}}},
         {"c", {{200, C}}}});
  const std::int64_t began = platform::fileTimeNow();
  EXPECT_EQ(runPass().steps, updatertest::passSteps({"updating a", "placed a", "updating b",
                                                     "placed b", "updating c", "placed c"}));

  const std::unique_ptr<updater::DigestMemory> memory = updater::DigestMemory::load(MEMORY, LIMIT);
  for (const auto& [name, content] : {std::pair{"a", A}, std::pair{"b", B}, std::pair{"c", C}}) {
    SCOPED_TRACE(name);
    const platform::FileStamp stamp = *platform::stampOf(name);
    EXPECT_LE(stamp.modifiedNs, began + std::chrono::nanoseconds(1s).count());
    const std::optional<updater::Remembered> remembered = memory->recall(name, stamp);
    ASSERT_TRUE(remembered) << "it would be read again";
    EXPECT_EQ(remembered->md5, md5Of(content));
  }
  // A later write moves the time given, and with it the memory's trust.
  std::ofstream("a", std::ios::in | std::ios::out | std::ios::binary) << "C";
  EXPECT_FALSE(memory->recall("a", *platform::stampOf("a")));
}

}  // namespace
