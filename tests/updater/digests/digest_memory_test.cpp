// The digest memory: an unchanged file is answered from it, every changed one is read again, and
// a memory that cannot be trusted as a whole is not used at all.
#include "updater/digests/digest_memory.h"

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

struct Change {
  const char* label;
  std::function<void()> apply;  // done to "a" (and "a.link", a hard link to it) after the memory
  bool trusted;                 // the memory's answer stands; otherwise "a" is read again
};

TEST_F(DigestMemoryTest, AnswersForAnUnchangedFileAndReadsEveryChangedOne) {
  const auto keepModified = [](const std::function<void()>& change) {
    const fs::file_time_type modified = fs::last_write_time("a");
    change();
    fs::last_write_time("a", modified);
  };
  const std::vector<Change> changes = {
      {"Unchanged", [] {}, true},
      {"ContentChangedWithSizeAndModificationTimeRestored",
       [&] { keepModified([] { writeFile("a", "THE ORIGINAL CONTENT"); }); }, false},
      {"Touched", [] { fs::last_write_time("a", fs::file_time_type::clock::now() - 1h); }, false},
      {"Truncated", [] { fs::resize_file("a", 3); }, false},
      {"ReplacedByAnotherFileOfTheSameSize",
       [] {
         writeFile("b", std::string(ORIGINAL.size(), 'x'));
         fs::rename("b", "a");
       },
       false},
      {"ChangedThroughAHardLink",
       [&] { keepModified([] { writeFile("a.link", "THE ORIGINAL CONTENT"); }); }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    fs::remove_all("a");
    fs::remove_all("a.link");
    writeFile("a", ORIGINAL);
    fs::create_hard_link("a", "a.link");
    rememberLie();
    change.apply();

    const std::unique_ptr<updater::DigestMemory> memory =
        updater::DigestMemory::load(MEMORY, LIMIT);
    const updater::FileDigest got = memory->digest("a");
    EXPECT_EQ(got.digest, change.trusted ? LIE : md5Of(readFile("a")));
  }
}

TEST_F(DigestMemoryTest, LearnsWhatItReadsAndNothingOfAFileItCannotOpen) {
  writeFile("a", ORIGINAL);
  updater::DigestMemory memory;
  memory.setClock(anHourAhead);
  EXPECT_EQ(memory.digest("a").digest, md5Of(ORIGINAL));
  EXPECT_EQ(memory.digest("missing").digest, updater::OPEN_FAILED);
  const std::optional<updater::Remembered> learnt = memory.recall("a", *platform::stampOf("a"));
  ASSERT_TRUE(learnt);
  EXPECT_EQ(learnt->md5, md5Of(ORIGINAL));
  EXPECT_EQ(memory.size(), 1u);
}

// A file changed in the same tick of its clock as it was read might change again without its
// stamp showing it (same size, same time): its digest is remembered only when the file was last
// changed, in content or otherwise, more than the racy window before the read began.
TEST_F(DigestMemoryTest, AFileChangedJustBeforeItWasReadIsNotRemembered) {
  constexpr std::int64_t SECOND = 1'000'000'000;
  const struct {
    const char* label;
    std::int64_t readAfterModified;  // when the read begins, after the file's modification time
    std::int64_t readAfterChanged;   // and after its change time
    bool remembered;
  } cases[] = {
      {"InTheSameTick", 0, 0, false},
      {"WithinTheWindow", SECOND, SECOND, false},
      {"ModifiedLongAgoButChangedWithinTheWindow", 3600 * SECOND, SECOND, false},
      {"WellAfter", 3 * SECOND, 3 * SECOND, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile("a", ORIGINAL);
    // The change time follows the clock; the modification time is set against it.
    const std::int64_t modifiedNs =
        platform::fileTimeNow() + c.readAfterChanged - c.readAfterModified;
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(modifiedNs / SECOND), modifiedNs % SECOND}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "a", times, 0), 0);
    const platform::FileStamp now = *platform::stampOf("a");
    updater::DigestMemory memory;
    memory.setClock([&] { return now.changedNs + c.readAfterChanged; });
    EXPECT_EQ(memory.digest("a").digest, md5Of(ORIGINAL));
    EXPECT_EQ(memory.recall("a", now).has_value(), c.remembered);
  }
}

// A file changed or replaced while it is read: what was read is never recalled for the file there
// now, and the next read of it is.
TEST_F(DigestMemoryTest, AFileChangedOrReplacedWhileReadIsNotRememberedForWhatIsThereNow) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"ChangedInPlace",
       [] {
         std::fstream file("a", std::ios::in | std::ios::out | std::ios::binary);
         file << "THE";
       }},
      {"Grown", [] { std::ofstream("a", std::ios::app | std::ios::binary) << " and more"; }},
      {"ReplacedUnderTheName",
       [] {
         writeFile("b", std::string(ORIGINAL.size(), 'x'));
         fs::rename("b", "a");
       }},
  };
  for (const auto& [label, change] : changes) {
    SCOPED_TRACE(label);
    writeFile("a", ORIGINAL);
    // Dated back, so that a change shows in the modification time whatever its granularity.
    fs::last_write_time("a", fs::file_time_type::clock::now() - 1h);
    updater::DigestMemory memory;
    memory.setClock(anHourAhead);
    memory.digest("a", {}, [&](std::uint64_t) { change(); });
    EXPECT_FALSE(memory.recall("a", *platform::stampOf("a")));
    // Read again, the file as it is now is learnt.
    EXPECT_EQ(memory.digest("a").digest, md5Of(readFile("a")));
    const std::optional<updater::Remembered> learnt = memory.recall("a", *platform::stampOf("a"));
    ASSERT_TRUE(learnt);
    EXPECT_EQ(learnt->md5, md5Of(readFile("a")));
  }
}

TEST_F(DigestMemoryTest, AMemoryThatCannotBeTrustedWholeIsNotUsed) {
  struct Damage {
    const char* label;
    std::function<void()> apply;
    std::size_t limit = LIMIT;
  };
  const auto edit = [](const std::function<void(std::string&)>& change) {
    std::string bytes = readFile(MEMORY);
    change(bytes);
    writeFile(MEMORY, bytes);
  };
  const std::vector<Damage> damages = {
      {"OneDigitChanged", [&] { edit([](std::string& b) { b[b.find(LIE)] ^= 1; }); }},
      {"Truncated", [&] { edit([](std::string& b) { b.resize(b.size() / 2); }); }},
      {"LastLineEndMissing", [&] { edit([](std::string& b) { b.pop_back(); }); }},
      {"ForeignFirstLine", [&] { edit([](std::string& b) { b[0] = 'B'; }); }},
      {"Empty", [&] { edit([](std::string& b) { b.clear(); }); }},
      {"LongerThanItsBound", [] {}, 64},
      {"AFolder",
       [] {
         fs::remove(MEMORY);
         fs::create_directory(MEMORY);
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.label);
    fs::remove_all(MEMORY);
    writeFile("a", ORIGINAL);
    rememberLie();
    damage.apply();

    const std::unique_ptr<updater::DigestMemory> memory =
        updater::DigestMemory::load(MEMORY, damage.limit);
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_EQ(memory->digest("a").digest, md5Of(ORIGINAL));
  }
}

TEST_F(DigestMemoryTest, ASavedMemoryLeavesOutWhatItMustNotHoldAndStaysWithinItsBound) {
  updater::DigestMemory memory;
  writeFile("a", ORIGINAL);
  const platform::FileStamp stamp = *platform::stampOf("a");
  for (int i = 0; i < 1000; ++i) memory.learn("file-" + std::to_string(i), stamp, {LIE, {}});
  memory.learn("line\nbreak", stamp, {LIE, {}});
  memory.learn("", stamp, {LIE, {}});  // a line without a name would spoil the whole file
  memory.learn("not listed", stamp, {LIE, {}});

  ASSERT_TRUE(
      memory.save(MEMORY, 4096, [](std::string_view name) { return name != "not listed"; }));
  EXPECT_LE(fs::file_size(MEMORY), 4096u);
  const std::unique_ptr<updater::DigestMemory> loaded = updater::DigestMemory::load(MEMORY, 4096);
  EXPECT_GT(loaded->size(), 0u);
  EXPECT_LT(loaded->size(), 1000u);
  EXPECT_FALSE(loaded->recall("not listed", stamp));
  EXPECT_FALSE(loaded->recall("line\nbreak", stamp));
  EXPECT_FALSE(loaded->recall("", stamp));
}

// What a pass learns, from several threads at once and over a loaded memory, is saved once per
// name in the order of the names' bytes and read back with its digests; a SHA-256 learnt later
// replaces none, and digests not in lower-case hexadecimal are not learnt.
TEST_F(DigestMemoryTest, WhatIsLearntFromManyThreadsIsSavedSortedOverWhatWasLoaded) {
  writeFile("a", ORIGINAL);
  const platform::FileStamp stamp = *platform::stampOf("a");
  platform::FileStamp other = stamp;
  other.device += 1;  // another device: each entry keeps its own
  const std::string sha = std::string(64, 'e');
  {
    updater::DigestMemory first;
    first.learn("m-loaded", stamp, {LIE, {}});
    first.learn("z-replaced", stamp, {LIE, {}});
    ASSERT_TRUE(first.save(MEMORY, LIMIT, [](std::string_view) { return true; }));
  }
  const std::unique_ptr<updater::DigestMemory> memory = updater::DigestMemory::load(MEMORY, LIMIT);
  constexpr int THREADS = 4, EACH = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < THREADS * EACH; i += THREADS) {
        memory->learn("n-" + std::to_string(i), i % 2 == 0 ? stamp : other,
                      {md5Of(std::to_string(i)), i % 3 == 0 ? sha : std::string()});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  memory->learn("z-replaced", stamp, {md5Of("new"), sha});
  memory->learn("n-0", stamp, {md5Of("0"), {}});  // the SHA-256 known stays
  memory->learn("upper", stamp, {std::string(32, 'A'), {}});
  memory->learn("short", stamp, {"abc", {}});
  memory->learn("bad-sha", stamp, {LIE, "xyz"});
  EXPECT_EQ(memory->size(), std::size_t{THREADS * EACH + 2});
  ASSERT_TRUE(memory->save(MEMORY, 4 * LIMIT, [](std::string_view) { return true; }));

  std::vector<std::string> names;
  std::ifstream saved(MEMORY);
  for (std::string line; std::getline(saved, line);) {
    if (line.find(' ') == 32) names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), std::size_t{THREADS * EACH + 2});
  const std::unique_ptr<updater::DigestMemory> back =
      updater::DigestMemory::load(MEMORY, 4 * LIMIT);
  ASSERT_EQ(back->size(), std::size_t{THREADS * EACH + 2});
  EXPECT_FALSE(back->changed());
  for (int i = 0; i < THREADS * EACH; i += 7) {
    const std::optional<updater::Remembered> known =
        back->recall("n-" + std::to_string(i), i % 2 == 0 ? stamp : other);
    ASSERT_TRUE(known) << i;
    EXPECT_EQ(known->md5, md5Of(std::to_string(i)));
    EXPECT_EQ(known->sha256, i % 3 == 0 ? sha : std::string());
    EXPECT_FALSE(back->recall("n-" + std::to_string(i), i % 2 == 0 ? other : stamp));
  }
  EXPECT_EQ(back->recall("z-replaced", stamp)->md5, md5Of("new"));
  EXPECT_EQ(back->recall("m-loaded", stamp)->md5, LIE);
  for (const char* name : {"upper", "short", "bad-sha"}) EXPECT_FALSE(back->holdsName(name));
}

}  // namespace
