// The limit on open files: raised to what the system allows, and what is left of it counted.
#include "platform/open_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

// In a child of its own (the limit is the process's): a soft limit below the hard one is raised
// to it, and what is left follows the files opened; an exhausted table says EMFILE.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOneAndWhatIsLeftIsCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    const rlimit low{64, 300};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(10);
    const std::optional<std::size_t> before = platform::openFilesLeft();
    if (!before || *before == 0 || *before > 64) std::_Exit(11);
    const int extra = ::open("/dev/null", O_RDONLY);
    if (platform::openFilesLeft() != *before - 1) std::_Exit(12);
    ::close(extra);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    if (!platform::outOfOpenFiles(errno) || platform::openFilesLeft() != 0u) std::_Exit(13);
    platform::raiseOpenFileLimit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != 300 || now.rlim_max != 300) std::_Exit(14);
    // The 64 below the old limit are taken; one the harness holds above it may count now.
    const std::optional<std::size_t> after = platform::openFilesLeft();
    if (!after || *after > 300 - 64 || *after < 300 - 64 - 4) std::_Exit(15);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A program the launcher starts (the game client) gets the limit the launcher was started with,
// not the raised one; the launcher keeps the raised one.
TEST(OpenFiles, AStartedProgramGetsTheLimitTheProcessStartedWith) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string record = ::testing::TempDir() + "brannix-child-limit.txt";
  std::remove(record.c_str());
  const auto child = [&] {
    const rlimit low{64, 300};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(10);
    platform::raiseOpenFileLimit();
    if (!platform::runProgram("/bin/sh", {"-c", "ulimit -n > \"$0\"", record})) std::_Exit(11);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    std::_Exit(now.rlim_cur == 300 ? 0 : 12);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  std::ifstream file(record);
  std::string limit;
  std::getline(file, limit);
  EXPECT_EQ(limit, "64");
  std::remove(record.c_str());
}

#endif

TEST(OpenFiles, OnlyTheErrorsOfAFullTableSayIt) {
  EXPECT_TRUE(platform::outOfOpenFiles(EMFILE));
  EXPECT_TRUE(platform::outOfOpenFiles(ENFILE));
  EXPECT_FALSE(platform::outOfOpenFiles(ENOENT));
  EXPECT_FALSE(platform::outOfOpenFiles(0));
}

}  // namespace
