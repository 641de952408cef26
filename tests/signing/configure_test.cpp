// The build's check of BRANNIX_RELEASE_KEY at configure time (signing/release_keys.cmake): it
// refuses what the launcher's key list refuses, for the same reason, and a refused key fails the
// project's configure; so does an update base address that is no http or https folder.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "signing/signing.h"
#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TestKey;
using testsupport::writeFile;

class ReleaseKeyConfigure : public testsupport::InTempDir {
 protected:
  struct Outcome {
    int status = -1;
    std::string out;
  };
  Outcome cmake(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CMAKE_COMMAND, "-G", CMAKE_GENERATOR};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess child(argv, dir);
    const std::optional<int> status = child.wait(300s);
    EXPECT_TRUE(status.has_value()) << "cmake did not end";
    return {status.value_or(-1), child.out() + child.err()};
  }
};

// What the launcher's key list says of `list`: "taken", or the reason it refuses it.
std::string launcherAnswer(const std::string& list) {
  try {
    signing::parseKeyList(list);
    return "taken";
  } catch (const signing::SigningError& error) {
    return error.what();
  }
}

TEST_F(ReleaseKeyConfigure, RefusesWhatTheKeyListRefusesForTheSameReason) {
  const std::string good = TestKey().publicBase64(), other = TestKey().publicBase64();
  std::vector<std::string> lists = {good,
                                    " " + good + " ,\t" + other,
                                    " ",
                                    good + ",",
                                    "xyz",
                                    good.substr(0, 42) + "B=",
                                    good + "," + good.substr(1)};
  for (const testsupport::RefusedKey& refused : testsupport::refusedKeys()) {
    lists.push_back(refused.base64);
    lists.push_back(good + "," + refused.base64);
  }
  std::string cases;
  for (const std::string& list : lists) cases += list + "\n";
  writeFile("cases", cases);

  const Outcome configured =
      cmake({"-S", std::string(SOURCE_DIR) + "/tests/signing/configure", "-B", "build",
             "-DCASES=" + (dir / "cases").string(), "-DANSWERS=" + (dir / "answers").string()});
  ASSERT_EQ(configured.status, 0) << configured.out;
  std::istringstream answers(readFile("answers"));
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    std::string answer;
    ASSERT_TRUE(std::getline(answers, answer));
    EXPECT_EQ(answer, launcherAnswer(list));
  }
  for (const testsupport::RefusedKey& refused : testsupport::refusedKeys()) {
    EXPECT_NE(launcherAnswer(refused.base64), "taken") << refused.label;
  }
  EXPECT_EQ(launcherAnswer(good), "taken");
}

TEST_F(ReleaseKeyConfigure, ProjectConfigureFailsOnASmallOrderKey) {
  const std::string zero = testsupport::refusedKeys().at(2).base64;  // 32 zero bytes
  ASSERT_EQ(zero, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const Outcome configured =
      cmake({"-S", SOURCE_DIR, "-B", "build", "-DBRANNIX_BUILD_TESTS=OFF",
             "-DBRANNIX_RELEASE_KEY=" + TestKey().publicBase64() + "," + zero});
  EXPECT_NE(configured.status, 0);
  // CMake wraps the message: its words, each run of white space as one blank.
  std::string words;
  for (const char c : configured.out) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!words.empty() && words.back() != ' ')) words += blank ? ' ' : c;
  }
  EXPECT_NE(words.find("BRANNIX_RELEASE_KEY: release key 2: \"" + zero +
                       "\" is refused as an Ed25519 public key: it is a point of small order"),
            std::string::npos)
      << configured.out;
}

// The update base address is checked when the build is configured, so that a mistyped one is
// never taken for a local file name or literal text by the launcher.
TEST_F(ReleaseKeyConfigure, ProjectConfigureFailsOnAnUpdateAddressThatIsNoHttpFolder) {
  for (const char* url : {"updates.example.org/downloads/", "https://updates.example.org/downloads",
                          "ftp://updates.example.org/downloads/", "https:///downloads/",
                          "file:///srv/downloads/"}) {
    SCOPED_TRACE(url);
    const Outcome configured = cmake({"-S", SOURCE_DIR, "-B", "build", "-DBRANNIX_BUILD_TESTS=OFF",
                                      std::string("-DBRANNIX_UPDATE_URL=") + url});
    EXPECT_NE(configured.status, 0);
    EXPECT_NE(configured.out.find("BRANNIX_UPDATE_URL: \"" + std::string(url) + "\""),
              std::string::npos)
        << configured.out;
  }
}

}  // namespace
