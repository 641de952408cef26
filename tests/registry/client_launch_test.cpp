// Starting talvori.bin: separate arguments as bytes, no shell, waiting for the end.
#include "registry/client_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

class ClientLaunch : public testsupport::InTempDir {
 protected:
  void installClient(const std::string& script, bool executable = true) {
    writeFile("talvori.bin", script);
    // Adding the owner bits leaves the file's other permission bits as they are; the flag lets a
    // case leave out this step.
    if (executable) fs::permissions("talvori.bin", fs::perms::owner_all, fs::perm_options::add);
  }
};

TEST_F(ClientLaunch, ArgumentsArriveSeparatelyAndByteForByte) {
  installClient("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > args\n");
  // The values cover a space, a command substitution that would create `injected` if a shell saw
  // it, an empty argument, and bytes that are not valid UTF-8.
  const std::vector<std::string> arguments{"mcache", "10.0.0.1 x;$(touch injected)", "",
                                           "Caf\xe9 \xff\"'*"};
  ASSERT_TRUE(registry::runClient(arguments));
  std::string expected;
  // A NUL cannot occur inside an argument, so it marks the ends without doubt: the empty third
  // argument shows up as a lone NUL.
  for (const std::string& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(readFile("args"), expected);
  EXPECT_FALSE(fs::exists("injected"));
}

TEST_F(ClientLaunch, WaitsForTheClientAndIgnoresItsExitStatus) {
  // The sleep exposes an early return, since `finished` would not exist yet. Status 255 must still
  // count as a successful start.
  installClient("#!/bin/sh\nsleep 0.3\npwd -P > finished\nexit 255\n");
  EXPECT_TRUE(registry::runClient({"a", "b", "c"}));
  ASSERT_TRUE(fs::exists("finished")) << "returned before the client ended";
  EXPECT_EQ(readFile("finished"), fs::canonical(fs::current_path()).string() + "\n");
}

TEST_F(ClientLaunch, MissingClientCannotBeStarted) {
  EXPECT_FALSE(registry::runClient({"a", "b", "c"}));
}

TEST_F(ClientLaunch, ClientThatIsNoProgramCannotBeStarted) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"not executable", [&] { installClient("#!/bin/sh\ntouch ran\n", false); }},
      // The shell would run this as a script if the file were handed to it.
      {"no program format", [&] { installClient("touch ran\n"); }},
      {"directory", [] { fs::create_directory("talvori.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, and create_directory could not replace the script left by the case
    // before it.
    fs::remove_all("talvori.bin");
    c.make();
    EXPECT_FALSE(registry::runClient({"a", "b", "c"}));
    EXPECT_FALSE(fs::exists("ran"));
  }
}

}  // namespace
