// Starting a program and waiting for it, on every system. The started program is the recording
// client (child.cpp), built with the same toolchain.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;
using Arguments = std::vector<std::string>;

using RunProgramTest = InTempFolder;

// On Windows the arguments travel as one command line; each must come back as it was given,
// both from the C runtime's split and from CommandLineToArgvW's.
void expectArrivedAsGiven(const Arguments& arguments) {
  EXPECT_EQ(recordedItems(), arguments);
#ifdef _WIN32
  EXPECT_EQ(recordedItems("child-arguments-shell"), arguments);
#endif
}

TEST_F(RunProgramTest, ArgumentsArriveAsGiven) {
  struct Case {
    const char* what;
    Arguments arguments;
  };
  const Case cases[] = {
      {"plain", {"mcache", "10.0.0.1", "1"}},
      {"none", {}},
      {"spaces and tabs", {"with space", "two  spaces", " lead", "trail ", "\ttab", "a\nb", " "}},
      {"quotes", {"\"", "say \"hi\"", "a\"b", "\"\"", "\"quoted\""}},
      {"trailing backslashes", {"trail\\", "two\\\\", "space \\", "C:\\Games\\", "\\"}},
      {"backslashes before quotes", {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\" y", "\\\\\"\\\\"}},
      {"backslashes elsewhere", {"a\\b", "\\\\server\\share", "in side\\x", "\\\\\\a"}},
      {"empty strings", {"", "x", "", ""}},
      {"non-ASCII",
       {"Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "emoji \xF0\x9F\x98\x80", "\xC3\x9C \"q\" \\"}},
      {"shell characters", {"%PATH%", "^&|<>", "$(touch ran)", "`x`", "*?", ";", "'"}},
  };
  installChild("talvori.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the records of the case before could pass for those of a client that recorded
    // nothing.
    clearRecords();
    ASSERT_TRUE(platform::runProgram("talvori.bin", c.arguments));
    expectArrivedAsGiven(c.arguments);
  }
  // The argument $(touch ran) would make this file if a shell expanded the arguments on their way
  // to the client.
  EXPECT_FALSE(fs::exists("ran"));
}

TEST_F(RunProgramTest, ProgramIsTakenFromTheWorkingDirectoryUnderItsOwnName) {
  const char* const names[] = {
      "talvori.bin",      "with space.bin", "sub/talvori.bin", "Spiel-\xC3\xA4\xE6\x97\xA5.bin",
#ifdef _WIN32
      "sub\\talvori.bin",
#endif
  };
  // installChild copies to sub/ below, and copying a file does not create the folder it goes into.
  fs::create_directory("sub");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    clearRecords();
    installChild(u8path(name));
    ASSERT_TRUE(platform::runProgram(name, {"mcache", "a b", "1"}));
    expectArrivedAsGiven({"mcache", "a b", "1"});
    // Takes the copy away before the next name is tried, so that no later name can be served by an
    // earlier copy. On Windows the two spellings of sub/talvori.bin mean the same file.
    fs::remove(u8path(name));
  }
}

TEST_F(RunProgramTest, WaitsForTheEndAndIgnoresTheExitStatus) {
  installChild("talvori.bin");
  for (const int status : {0, 1, 255}) {
    SCOPED_TRACE(status);
    clearRecords();
    // Comes after clearRecords, which removes child-exit too, and before the client starts. The
    // statuses 1 and 255 must still make runProgram return true.
    writeFile("child-exit", std::to_string(status));
    HeldChild child("talvori.bin", {"a"});
    ASSERT_NE(child.waitUntilStarted(), 0u);
    EXPECT_FALSE(child.returned()) << "returned while the client still runs";
    EXPECT_TRUE(child.release());
    // release() has joined the thread, so runProgram has returned by now; the client's last record
    // must be there already.
    EXPECT_TRUE(fs::exists("child-ended")) << "returned before the client ended";
  }
}

// Each case sets up its own files through make and then expects false from runProgram. Two traces
// show that nothing ran: "ran" would come from an interpreter that took the text for a script,
// child-pid from the client itself.
TEST_F(RunProgramTest, WhatIsNoProgramIsNotStarted) {
  struct Case {
    const char* what;
    std::string program;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", "talvori.bin", [] {}},
      {"a folder", "talvori.bin", [] { fs::create_directory("talvori.bin"); }},
      // A command interpreter would run it.
      {"text", "talvori.bin",
       [] {
         writeFile("talvori.bin", "echo x > ran\n");
         // With the execute permission given, a refusal on POSIX must come from the content and
         // not from the file's mode.
         fs::permissions("talvori.bin", fs::perms::owner_exec, fs::perm_options::add);
       }},
      // Windows would look there first if it searched.
      {"only beside the test program", PLATFORM_CHILD_NAME, [] {}},
      {"not in the working directory", "talvori.bin",
       [] {
         fs::create_directory("sub");
         installChild("sub/talvori.bin");
       }},
      {"no name", "", [] {}},
#ifdef _WIN32
      {"batch file", "client.bat", [] { writeFile("client.bat", "echo x > ran\r\n"); }},
      {"command file", "client.CMD", [] { writeFile("client.CMD", "echo x > ran\r\n"); }},
      {"batch file, trailing dot", "client.bat.",
       [] { writeFile("client.bat", "echo x > ran\r\n"); }},
#else
      {"not executable", "talvori.bin",
       [] {
         installChild("talvori.bin");
         fs::permissions("talvori.bin",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before, whatever it left: talvori.bin is a folder in one case and a file in
    // others, and remove_all takes either and accepts a name that is absent.
    for (const char* name : {"talvori.bin", "client.bat", "client.CMD", "sub", "ran"}) {
      fs::remove_all(name);
    }
    clearRecords();
    c.make();
    EXPECT_FALSE(platform::runProgram(c.program, {"a", "b", "c"}));
    EXPECT_FALSE(fs::exists("ran"));
    EXPECT_FALSE(fs::exists("child-pid"));
  }
}

TEST_F(RunProgramTest, ProcessExistsWhileItRuns) {
  EXPECT_TRUE(platform::processExists(platform::currentProcessId()));
  EXPECT_FALSE(platform::processExists(0));
  installChild("talvori.bin");
  // Declared outside the block because it is asked about again once the client has ended.
  platform::ProcessId pid = 0;
  {
    HeldChild child("talvori.bin", {});
    pid = child.waitUntilStarted();
    // Zero is what waitUntilStarted returns on failure. It has to be ruled out here, as
    // processExists(0) is false and the last check would pass without any client.
    ASSERT_NE(pid, 0u);
    EXPECT_NE(pid, platform::currentProcessId());
    EXPECT_TRUE(platform::processExists(pid));
    EXPECT_TRUE(child.release());
  }
  EXPECT_FALSE(platform::processExists(pid));
}

}  // namespace
