#include "updater/digests/digest_ahead.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "updater/digests/digest.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::patterned;
using testsupport::writeFile;

const std::string FAILED{updater::OPEN_FAILED};

// Puts new content over `name` the way the pass does: a new file renamed over the old one.
void replaceFile(const std::string& name, const std::string& bytes) {
  writeFile(name + ".new", bytes);
  fs::rename(name + ".new", name);
}

// Changes the content of `name` in place, keeping the file.
void overwriteInPlace(const std::string& name, const std::string& bytes) {
  std::fstream file(name, std::ios::in | std::ios::out | std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

// Takes the digests of `names` in order as the pass does: before each take, the names behind it
// are told as far as the window reaches.
std::vector<std::string> takeInOrder(updater::DigestAhead& ahead,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> digests;
  std::size_t told = 0;
  for (std::size_t step = 0; step < names.size(); ++step) {
    for (told = std::max(told, step); told < names.size() && ahead.wantsMore(); ++told) {
      ahead.expect(names[told]);
    }
    digests.push_back(ahead.take(names[step]).value());
  }
  return digests;
}

struct PoolShape {
  const char* label;
  unsigned workers;
  updater::DigestWindow window;
};

void PrintTo(const PoolShape& shape, std::ostream* os) { *os << shape.label; }

class DigestAhead : public testsupport::InTempDir,
                    public ::testing::WithParamInterface<PoolShape> {};

TEST_P(DigestAhead, GivesWhatMd5sumGivesInQueueOrderWithDuplicates) {
  const PoolShape& shape = GetParam();
  fs::create_directory("folder");
  const std::string big = patterned((std::size_t{3} << 20) + 17, 131);
  writeFile("big", big);
  writeFile("small", "abc");
  writeFile("empty", "");
  writeFile("folder/inside", "x");
  std::vector<std::string> names, expected;
  const std::pair<std::string, std::string> table[] = {
      {"small", md5Of("abc")}, {"big", md5Of(big)},
      {"missing", FAILED},     {"folder", FAILED},
      {"empty", md5Of("")},    {"folder/inside", md5Of("x")},
      {"small/x", FAILED},     {std::string("small\0", 6), FAILED},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, digest] : table) {
      names.push_back(name);
      expected.push_back(digest);
    }
  }
  updater::DigestAhead ahead(shape.workers, shape.window);
  EXPECT_EQ(takeInOrder(ahead, names), expected);
}

TEST_P(DigestAhead, ReadFailureIsThrownByTheTakeOfItsNameOnly) {
  const PoolShape& shape = GetParam();
  // Opens like any file; reading at offset 0 fails because that address is not mapped.
  fs::create_symlink("/proc/self/mem", "unreadable");
  const std::string before = patterned(std::size_t{4} << 20, 7);
  writeFile("before", before);
  writeFile("after", "after");
  updater::DigestAhead ahead(shape.workers, shape.window);
  for (const char* name : {"before", "unreadable", "after"}) ahead.expect(name);

  EXPECT_EQ(ahead.take("before"), md5Of(before));
  try {
    ahead.take("unreadable");
    ADD_FAILURE() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "unreadable");
  }
  EXPECT_EQ(ahead.take("after"), md5Of("after"));
}

TEST_P(DigestAhead, WrittenNameIsReadAgainForLaterTakes) {
  const PoolShape& shape = GetParam();
  writeFile("a", "old");
  updater::DigestAhead ahead(shape.workers, shape.window);
  for (int i = 0; i < 3; ++i) ahead.expect("a");
  ahead.expect("b");

  EXPECT_EQ(ahead.take("a"), md5Of("old"));
  replaceFile("a", "new");
  ahead.written("a");
  EXPECT_EQ(ahead.take("a"), md5Of("new"));
  replaceFile("a", "newer");
  ahead.written("a");
  EXPECT_EQ(ahead.take("a"), md5Of("newer"));
  EXPECT_EQ(ahead.take("b"), FAILED);
  writeFile("b", "b");
  ahead.written("b");
  EXPECT_EQ(ahead.take("b"), md5Of("b"));
}

TEST_P(DigestAhead, OtherNamesOfAWrittenFileAreReadAgain) {
  const PoolShape& shape = GetParam();
  fs::create_directory("sub");
  writeFile("a", "old");
  fs::create_symlink("a", "link");
  writeFile("hard", "linked");
  fs::create_hard_link("hard", "hard-too");
  updater::DigestAhead ahead(shape.workers, shape.window);
  const std::vector<std::string> aliases = {"./a", "link", "sub/../a", "a"};
  EXPECT_EQ(takeInOrder(ahead, aliases), std::vector<std::string>(4, md5Of("old")));
  EXPECT_EQ(takeInOrder(ahead, {"hard", "hard-too"}), std::vector<std::string>(2, md5Of("linked")));

  replaceFile("a", "new");
  ahead.written("a");
  EXPECT_EQ(takeInOrder(ahead, aliases), std::vector<std::string>(4, md5Of("new")));
  // A second link to a file is a file of its own once the other name is replaced.
  replaceFile("hard-too", "replaced");
  ahead.written("hard-too");
  EXPECT_EQ(takeInOrder(ahead, {"hard", "hard-too"}),
            (std::vector<std::string>{md5Of("linked"), md5Of("replaced")}));
}

TEST_P(DigestAhead, NameNotWrittenIsReadOnce) {
  const PoolShape& shape = GetParam();
  writeFile("a", "first");
  writeFile("b", "b");
  updater::DigestAhead ahead(shape.workers, shape.window);
  EXPECT_EQ(ahead.take("a"), md5Of("first"));
  // Changed behind the pool's back: what it read stays the answer until the pass writes "a".
  overwriteInPlace("a", "FIRST");
  const std::vector<std::string> names = {"a", "b", "a", "a", "b", "a"};
  const std::vector<std::string> digests = takeInOrder(ahead, names);
  EXPECT_EQ(digests, (std::vector<std::string>{md5Of("first"), md5Of("b"), md5Of("first"),
                                               md5Of("first"), md5Of("b"), md5Of("first")}));
  ahead.written("a");
  EXPECT_EQ(ahead.take("a"), md5Of("FIRST"));
}

TEST_P(DigestAhead, NamesPassedOverAreForgottenAndCanStillBeTaken) {
  const PoolShape& shape = GetParam();
  writeFile("a", "a");
  writeFile("b", "b");
  writeFile("c", "c");
  updater::DigestAhead ahead(shape.workers, shape.window);
  ahead.expect("a");
  ahead.expect("b");
  ahead.expect("c");
  EXPECT_EQ(ahead.take("c"), md5Of("c"));
  EXPECT_TRUE(ahead.wantsMore());
  EXPECT_EQ(ahead.take("a"), md5Of("a"));
  EXPECT_EQ(ahead.take("unexpected"), FAILED);
  EXPECT_EQ(ahead.take("b"), md5Of("b"));
}

INSTANTIATE_TEST_SUITE_P(
    Pools, DigestAhead,
    ::testing::Values(PoolShape{"OneWorker", 1, {}}, PoolShape{"TwoWorkers", 2, {}},
                      PoolShape{"FourWorkersNarrowWindow", 4, {2, 1024}},
                      PoolShape{"ThreeWorkersOneNameAhead", 3, {1, std::uint64_t{1} << 30}}),
    [](const auto& info) { return std::string(info.param.label); });

// A read whose digest nobody wants any more is broken off: with one worker, a file of a terabyte
// (sparse, so it costs no disk) would otherwise hold every later take for many minutes.
struct AbandonCase {
  const char* label;
  // The pass puts a small file over the huge one and reads that; otherwise it goes past the huge
  // file's line.
  bool replaced;
};

class DigestAheadAbandons : public testsupport::InTempDir,
                            public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(DigestAheadAbandons, AReadNobodyWantsSoTheNextTakeIsServed) {
  writeFile("a", "a");
  writeFile("small", "small");
  writeFile("huge", "");
  fs::resize_file("huge", std::uintmax_t{1} << 40);
  updater::DigestAhead ahead(1);
  ahead.expect("a");
  ahead.expect("huge");
  ahead.expect("small");
  EXPECT_EQ(ahead.take("a"), md5Of("a"));  // the worker goes on to the huge file
  if (GetParam().replaced) {
    replaceFile("huge", "no longer huge");
    ahead.written("huge");
    EXPECT_EQ(ahead.take("huge"), md5Of("no longer huge"));
  }
  EXPECT_EQ(ahead.take("small"), md5Of("small"));
}

INSTANTIATE_TEST_SUITE_P(Reads, DigestAheadAbandons,
                         ::testing::Values(AbandonCase{"PassedOver", false},
                                           AbandonCase{"Replaced", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The stop reaches a take that waits for a read: with one worker on a file of a terabyte, the
// take would otherwise wait for many minutes. The read is broken off, so the next take is served.
// A digest that is ready is handed over even when the stop came first.
struct StopCase {
  const char* label;
  bool hugeExpectedAgain;  // a later line of the same name still wants the read
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class DigestAheadStops : public testsupport::InTempDir,
                         public ::testing::WithParamInterface<StopCase> {};

TEST_P(DigestAheadStops, ATakeWaitingForAReadGivesNoneOnceStopped) {
  writeFile("ready", "ready");
  writeFile("small", "small");
  writeFile("huge", "");
  fs::resize_file("huge", std::uintmax_t{1} << 40);
  updater::DigestAhead ahead(1);
  ahead.expect("ready");
  ahead.expect("huge");
  if (GetParam().hugeExpectedAgain) ahead.expect("huge");
  ahead.expect("small");
  std::stop_source stop;
  EXPECT_EQ(ahead.take("ready"), md5Of("ready"));  // the worker goes on to the huge file
  // A bounded take that comes back empty-handed keeps its claim: the next take goes on waiting
  // for the same read, until the stop.
  std::string digest;
  EXPECT_EQ(ahead.takeFor("huge", stop.get_token(), std::chrono::milliseconds(10), digest),
            updater::DigestAhead::Taken::Pending);
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(ahead.take("huge", stop.get_token()), std::nullopt);
  if (GetParam().hugeExpectedAgain) {
    // Still wanted: the read goes on, and this take too gives up at once.
    EXPECT_EQ(ahead.take("huge", stop.get_token()), std::nullopt);
  }
  EXPECT_EQ(ahead.take("small"), md5Of("small"));
  // Ready digests still come.
  writeFile("late", "late");
  ahead.expect("late");
  ASSERT_EQ(ahead.take("late"), md5Of("late"));
  EXPECT_EQ(ahead.take("late", stop.get_token()), md5Of("late"));
}

INSTANTIATE_TEST_SUITE_P(Takes, DigestAheadStops,
                         ::testing::Values(StopCase{"OnceExpected", false},
                                           StopCase{"ExpectedTwice", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DigestWindow, BoundsTheNamesToldAndNotTaken) {
  updater::DigestAhead ahead(1, {2, 1024});
  EXPECT_TRUE(ahead.wantsMore());
  ahead.expect("x");
  EXPECT_TRUE(ahead.wantsMore());
  ahead.expect("x");
  EXPECT_FALSE(ahead.wantsMore());
  ahead.take("x");
  EXPECT_TRUE(ahead.wantsMore());
}

// Sizes of the pieces fed, one stream after another.
}  // namespace
