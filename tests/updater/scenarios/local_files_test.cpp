// The pass and the files it meets and makes: temporaries of earlier runs, special files, the
// free-space reserve, bounds of answers, permissions, interrupted downloads and failures that
// reach the caller.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "names/names.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/pass/patch.h"
#include "updater/updatefiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::Files;
using updatertest::filesHere;
using updatertest::LoopbackPass;
using updatertest::md5Report;
using updatertest::outOfDateStep;
using updatertest::PassShape;
using updatertest::passSteps;
using updatertest::Served;
using updatertest::startedSteps;
using updatertest::StopWhen;
using updatertest::UpdatePass;

pid_t deadProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST_F(UpdatePass, TemporariesOfKilledRunsAreRemovedAndThoseOfLiveOnesKept) {
  fs::create_directories("maps");
  const std::string dead = ".brannix-" + std::to_string(deadProcess()) + "-0.tmp";
  const std::string live = ".brannix-" + std::to_string(getppid()) + "-3.tmp";
  for (const std::string folder : {"", "maps/", "untouched/"}) {
    fs::create_directories(folder.empty() ? "." : folder);
    writeFile(folder + dead, "left by a killed run");
    writeFile(folder + live, "being written by another launcher");
  }
  serve(
      {{"version.dat", {{200, "maps/a.map," + md5Of("m") + "\n"}}}, {"maps/a.map", {{200, "m"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating maps/a.map", "placed maps/a.map"}));
  EXPECT_EQ(filesHere(), (std::set<std::string>{"version.dat", live, "maps/a.map", "maps/" + live,
                                                "untouched/" + dead, "untouched/" + live}));
}

TEST_F(UpdatePass, EndlessManifestFailsAtItsBoundAndLeavesNothingBehind) {
  settings.limits.manifestBytes = 64 * 1024;
  writeFile("version.dat", "earlier manifest\n");
  serve({{"version.dat", {{200, std::string(4096, 'm'), false, "", 10000}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_TRUE(readFile("version.dat") == "earlier manifest\n");
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
}

// Only regular files are read for their digest: a FIFO would hold the pass for ever, a device
// never ends, and a file whose size already marks it stale is not read at all.
TEST_F(UpdatePass, SpecialFilesUnderListedNamesAreStaleAndReplaced) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  fs::create_symlink("/dev/zero", "zero");
  fs::create_symlink("fifo", "fifo-link");
  writeFile("sparse", "");
  fs::resize_file("sparse", std::uintmax_t{4} << 40);
  serve({{"version.dat",
          {{200, "fifo," + md5Of("f") + "\nzero," + md5Of("z") + "\nfifo-link," + md5Of("l") +
                     "\nsparse," + md5Of("four") + ",size=4\n"}}},
         {"fifo", {{200, "f"}}},
         {"zero", {{200, "z"}}},
         {"fifo-link", {{200, "l"}}},
         {"sparse", {{200, "four"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating fifo", "placed fifo", "updating zero",
                                        "placed zero", "updating fifo-link", "placed fifo-link",
                                        "updating sparse", "placed sparse"}));
  for (const auto& [name, bytes] :
       Files{{"fifo", "f"}, {"zero", "z"}, {"fifo-link", "l"}, {"sparse", "four"}}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
    EXPECT_EQ(readFile(name), bytes);
  }
}

TEST_F(UpdatePass, EndlessUnsizedLineIsCutAtItsBoundAndGivenUp) {
  settings.limits.unsizedFileBytes = 64 * 1024;
  writeFile("a", "old\n");
  serve({{"version.dat", {{200, "a," + md5Of("new\n") + "\n"}}},
         {"a", {{200, std::string(4096, 'n'), false, "", 100'000}}}});

  EXPECT_EQ(runPass().steps,
            passSteps({"updating a", "failed a: too long, again [unsized 65536]", "updating a",
                       "failed a: too long, again [unsized 65536]", "updating a",
                       "failed a: too long, given up after 3 [unsized 65536]"}));
  EXPECT_EQ(readFile("a"), "old\n");
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat"}));
}

// The reserve is set so that some 64 MiB can still be written here: a listed size past that is
// not even requested, and a download without one is broken off once it crosses it.
TEST_F(UpdatePass, DownloadsLeaveTheFreeSpaceReserve) {
  const std::optional<platform::DiskSpace> space = platform::diskSpace("");
  ASSERT_TRUE(space.has_value());
  ASSERT_GT(space->available, std::uint64_t{256} << 20);
  settings.limits.diskReservePercent = 100;
  settings.limits.diskReserveBytes = space->available - (std::uint64_t{64} << 20);
  settings.limits.unsizedFileBytes = std::uint64_t{1} << 30;
  const struct {
    const char* label;
    std::string line;
    std::string needs;
    bool requested;  // and what arrived below the reserve is kept for the next start
  } cases[] = {
      {"ListedSizePastTheRoom", "a," + md5Of("new\n") + ",size=1073741824\n", "needs 1024 MiB",
       false},
      {"UnsizedBodyCrossesIt", "a," + md5Of("new\n") + "\n", "needs more than", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile("a", "old\n");
    serve({{"version.dat", {{200, c.line}}},
           {"a", {{200, std::string(1 << 20, 'n'), false, "", 1024}}}});
    const std::size_t before = requests().size();
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_EQ(error.file(), "a");
      EXPECT_NE(std::string(error.what()).find("not enough free space for a: it " + c.needs),
                std::string::npos)
          << error.what();
    }
    EXPECT_EQ(requests().size() - before, c.requested ? 2u : 1u);
    EXPECT_EQ(readFile("a"), "old\n");
    const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
    ASSERT_EQ(kept.size(), c.requested ? 1u : 0u);
    std::set<std::string> expected{"a", "version.dat"};
    if (c.requested) {
      // The room is what the disk had free less the reserve, 64 MiB at the start; space that
      // other programs freed on the same disk meanwhile is room too.
      const std::uint64_t size = fs::file_size(kept.front());
      const std::optional<platform::DiskSpace> after = platform::diskSpace("");
      ASSERT_TRUE(after.has_value());
      const std::uint64_t freedMeanwhile = after->available + size > space->available
                                               ? after->available + size - space->available
                                               : 0;
      EXPECT_GT(size, 0u);
      // Tests running beside this one free and take space on the same disk while the pass runs,
      // which the free space seen at the end does not show: a few MiB of slack for them, far
      // below the 1 GiB the body would bring past the reserve.
      constexpr std::uint64_t OTHERS_SLACK = std::uint64_t{32} << 20;
      EXPECT_LE(size, (std::uint64_t{64} << 20) + freedMeanwhile + OTHERS_SLACK);
      expected.insert(kept.front());
    }
    EXPECT_EQ(filesHere(), expected);
  }
}

// Every download has a deadline, redirects included, that grows with the body: a chain of slow
// hops fails, while a manifest that keeps coming well above the rate floor is taken however long
// it takes.
TEST_F(LoopbackPass, DownloadDeadlineStopsSlowHopsAndKeepsAnHonestSlowBody) {
  settings.limits.downloadDeadline = std::chrono::milliseconds(400);
  const std::string manifest = "a," + md5Of("new\n") + "\n" + std::string(20'000, '\n');
  const std::chrono::milliseconds slow(250);
  writeFile("a", "old\n");
  serve({{"version.dat", {{200, manifest, false, "", 0, {}, std::chrono::milliseconds(100)}}},
         {"a", {{302, "", false, "hop1", 0, slow}}},
         {"hop1", {{302, "", false, "hop2", 0, slow}}},
         {"hop2", {{200, "new\n", false, "", 0, slow}}}});

  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "the pass returned";
  } catch (const pullkit::FetchError& error) {
    EXPECT_EQ(error.failure(), pullkit::FetchFailure::TimedOut) << error.what();
  }
  EXPECT_EQ(recorder.steps(), startedSteps({"updating a"}));
  EXPECT_EQ(readFile("version.dat"), manifest);
  EXPECT_EQ(readFile("a"), "old\n");
}

TEST_F(UpdatePass, NamesThatCannotStandInAnAddressArePercentEncoded) {
  const std::string name = "a b#c?d%e.pak";
  serve({{"version.dat", {{200, name + "," + md5Of("x") + "\n"}}}, {name, {{200, "x"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating " + name, "placed " + name}));
  EXPECT_EQ(readFile(name), "x");
  EXPECT_EQ(requests(), (std::vector<std::string>{"/downloads/version.dat",
                                                  "/downloads/a%20b%23c%3Fd%25e.pak"}));
}

TEST_F(UpdatePass, ReplacedFileKeepsItsPermissions) {
  writeFile("talvori.bin", "old client");
  fs::permissions("talvori.bin", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read);
  const fs::perms before = fs::status("talvori.bin").permissions();
  serve({{"version.dat", {{200, "talvori.bin," + md5Of("new client") + "\n"}}},
         {"talvori.bin", {{200, "new client"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating talvori.bin", "placed talvori.bin"}));
  EXPECT_EQ(readFile("talvori.bin"), "new client");
  EXPECT_EQ(fs::status("talvori.bin").permissions(), before);
}

TEST_F(UpdatePass, InterruptedDownloadLeavesTheOldFileAndIsKeptForTheNextPass) {
  const std::string fresh(300000, 'n');
  writeFile("a", "old\n");
  serve({{"version.dat", {{200, "a," + md5Of(fresh) + "\n"}}}, {"a", {{200, fresh, true}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_EQ(readFile("a"), "old\n");
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat", kept.front()}));
  EXPECT_GT(fs::file_size(kept.front()), 0u);

  serve({{"a", {{200, fresh}}}});
  EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), fresh);
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat"}));
}

TEST_F(UpdatePass, InterruptedManifestLeavesTheEarlierCopy) {
  writeFile("version.dat", "earlier manifest\n");
  serve({{"version.dat", {{200, std::string(100000, 'm'), true}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_EQ(readFile("version.dat"), "earlier manifest\n");
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
}

// A manifest whose connection is lost is continued with a range request; the pass reads and
// stores what the answers brought, and only that. A continuation refused by a 416 counts as the
// end only when the 416 names the length already held; otherwise the manifest is asked for
// whole, once.
TEST_F(UpdatePass, ManifestContinuedAfterALostConnectionIsReadWhole) {
  const std::string a = "file a\n", b = "file b\n";
  const std::string manifest = "a," + md5Of(a) + "\nb," + md5Of(b) + "\n";
  const std::size_t cutAt = manifest.find('\n') + 3;  // in the middle of b's line
  const std::string continued = "bytes=" + std::to_string(cutAt) + "-";
  const Answer cut{.status = 200, .body = manifest, .ranges = true, .dropAfter = cutAt};
  const Answer whole{.status = 200, .body = manifest, .ranges = true};
  // A broken cache: every range refused, the whole length named.
  const Answer refused{.status = 200, .body = manifest, .refuseRangesAs = manifest.size()};
  const struct {
    const char* label;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;  // asked for, in order
    bool taken;                       // otherwise the pass fails and stores nothing
  } cases[] = {
      {"RangeGranted", {cut, whole}, {"", continued}, true},
      {"RefusedNamingAnotherLengthThenWhole", {cut, refused, whole}, {"", continued, ""}, true},
      {"RefusedNamingTheLengthHeld",
       {{.status = 200, .body = manifest, .cut = true},
        {.status = 200, .body = manifest, .ranges = true}},
       {"", "bytes=" + std::to_string(manifest.size()) + "-"},
       true},
      {"RefusedAgainAfterStartingOver",
       {cut, refused, cut, refused},
       {"", continued, "", continued},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"a", "b", "version.dat"}) fs::remove(name);
    const std::size_t since = seen().size();
    serve({{"version.dat", c.answers}, {"a", {{200, a}}}, {"b", {{200, b}}}});

    if (c.taken) {
      EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a", "updating b", "placed b"}));
      EXPECT_EQ(readFile("version.dat"), manifest);
      EXPECT_EQ(readFile("b"), b);
    } else {
      EXPECT_THROW(runPass(), pullkit::FetchError);
      EXPECT_TRUE(filesHere().empty());
    }
    std::vector<std::string> ranges;
    const std::vector<updatertest::Seen> all = seen();
    for (std::size_t i = since; i < all.size(); ++i) {
      if (all[i].target.ends_with("/version.dat")) ranges.push_back(all[i].range);
    }
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(LoopbackPass, UnreachableServerReachesTheCaller) {
  std::string closedUrl;
  {
    testsupport::LoopbackServer closed;
    closed.start();
    closedUrl = closed.url("/downloads/");
  }
  settings.updateUrl = closedUrl;
  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_TRUE(filesHere().empty());
}

// The folders a listed name needs are made; a file standing where one of them goes fails the
// pass, naming both.
TEST_F(UpdatePass, FileThatCannotBeWrittenReachesTheCallerNamingIt) {
  writeFile("in-the-way", "a file");
  serve({{"version.dat",
          {{200, "maps/winter/frost.dat," + md5Of("frost") + "\nin-the-way/a.pak," + md5Of("x") +
                     "\n"}}},
         {"maps/winter/frost.dat", {{200, "frost"}}},
         {"in-the-way/a.pak", {{200, "x"}}}});
  try {
    runPass();
    FAIL() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "in-the-way/a.pak");
    EXPECT_EQ(std::string(error.what()),
              "cannot write in-the-way/a.pak: in-the-way is not a folder");
  }
  EXPECT_EQ(readFile("maps/winter/frost.dat"), "frost");
  EXPECT_EQ(filesHere(),
            (std::set<std::string>{"in-the-way", "maps/winter/frost.dat", "version.dat"}));
}

TEST_F(UpdatePass, ReadFailureIsReportedAtItsOwnStepAfterTheLinesBeforeIt) {
  // Opens like any file; reading at offset 0 fails because that address is not mapped.
  fs::create_symlink("/proc/self/mem", "unreadable");
  const std::string big(std::size_t{3} << 20, 'b');
  serve({{"version.dat",
          {{200, "a," + md5Of("new a") + "\nbig," + md5Of(big) + "\nunreadable," + md5Of("x") +
                     "\nc," + md5Of("c") + "\n"}}},
         {"a", {{200, "new a"}}},
         {"big", {{200, big}}},
         {"c", {{200, "c"}}}});
  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "unreadable");
  }
  EXPECT_EQ(recorder.steps(),
            startedSteps({"updating a", "placed a", "updating big", "placed big"}));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"/downloads/version.dat", "/downloads/a", "/downloads/big"}));
  EXPECT_FALSE(fs::exists("c"));
}

// A long queue of every kind of line, and what the pass must write and request for it.

}  // namespace
