// The build's check of BRANNIX_RELEASE_KEY at configure time (signing/release_keys.cmake): it
// refuses what the launcher's key list refuses, for the same reason, and a refused key fails the
// project's configure; so does an update base address or a mirror that is no http or https
// folder, or a mirror joined to another by a comma or a blank. A configure that passes says
// what it took.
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

// CMake wraps its messages: their words, each run of white space as one blank.
std::string wordsOf(const std::string& out) {
  std::string words;
  for (const char c : out) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!words.empty() && words.back() != ' ')) words += blank ? ' ' : c;
  }
  return words;
}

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
  EXPECT_NE(wordsOf(configured.out)
                .find("BRANNIX_RELEASE_KEY: release key 2: \"" + zero +
                      "\" is refused as an Ed25519 public key: it is a point of small order"),
            std::string::npos)
      << configured.out;
}

// The update base address and the mirrors are checked when the build is configured, so that a
// mistyped one is never taken for a local file name or literal text by the launcher, nor a list
// of mirrors joined by commas or blanks for one address.
TEST_F(ReleaseKeyConfigure, ProjectConfigureFailsOnAnAddressThatIsNoHttpFolder) {
  struct Case {
    const char* variable;
    std::string value;
    std::string said;  // the words of the refusal
  };
  std::vector<Case> cases;
  for (const char* url :
       {"updates.example.org/downloads/", "https://updates.example.org/downloads",
        "ftp://updates.example.org/downloads/", "https:///downloads/", "file:///srv/downloads/"}) {
    cases.push_back({"BRANNIX_UPDATE_URL", url,
                     "BRANNIX_UPDATE_URL: \"" + std::string(url) + "\" is not an http or https"});
    cases.push_back({"BRANNIX_MIRRORS", std::string("https://m1.example/downloads/;") + url,
                     "BRANNIX_MIRRORS: \"" + std::string(url) + "\" is not an http or https"});
  }
  for (const char* list : {"https://m1.example/downloads/,https://m2.example/downloads/",
                           "https://m1.example/downloads/, https://m2.example/downloads/",
                           "https://m1.example/downloads/ https://m2.example/downloads/",
                           "https://m1.example/downloads/\thttps://m2.example/downloads/",
                           "https://m1.example/a,b/", "https://m1.example/a b/"}) {
    cases.push_back({"BRANNIX_MIRRORS", list,
                     "BRANNIX_MIRRORS: \"" + std::string(list) + "\" holds a comma or a blank"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Each afresh: the cache keeps no setting of the case before.
    const Outcome configured =
        cmake({"--fresh", "-S", SOURCE_DIR, "-B", "build", "-DBRANNIX_BUILD_TESTS=OFF",
               "-D" + std::string(c.variable) + "=" + c.value});
    EXPECT_NE(configured.status, 0);
    EXPECT_NE(wordsOf(configured.out).find(wordsOf(c.said)), std::string::npos) << configured.out;
  }
}

// Configure says on one line what it took: the update address, the mirrors and how many release
// keys.
TEST_F(ReleaseKeyConfigure, ProjectConfigureSaysTheAddressesAndTheNumberOfKeysItTook) {
  const std::string one = TestKey().publicBase64(), other = TestKey().publicBase64();
  struct Case {
    std::vector<std::string> settings;
    std::string line;
  };
  const Case cases[] = {
      {{},
       "-- Brannix: update address http://127.0.0.1:8780/downloads/, mirrors: none, no release "
       "key (unsigned releases)\n"},
      {{"-DBRANNIX_UPDATE_URL=https://updates.example.org/downloads/",
        "-DBRANNIX_MIRRORS=https://m1.example/downloads/;http://m2.example/d/",
        "-DBRANNIX_RELEASE_KEY= " + one + " ,\t" + other},
       "-- Brannix: update address https://updates.example.org/downloads/, mirrors: "
       "https://m1.example/downloads/ http://m2.example/d/, 2 release keys\n"},
      {{"-DBRANNIX_RELEASE_KEY=" + one, "-DBRANNIX_MIRRORS=https://m1.example/downloads/"},
       "-- Brannix: update address http://127.0.0.1:8780/downloads/, mirrors: "
       "https://m1.example/downloads/, 1 release key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each configure afresh: a setting left out is the default, not the last case's.
    std::vector<std::string> args = {"--fresh", "-DBRANNIX_BUILD_TESTS=OFF", "-S", SOURCE_DIR, "-B",
                                     "build"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    const Outcome configured = cmake(args);
    EXPECT_EQ(configured.status, 0) << configured.out;
    EXPECT_NE(configured.out.find(c.line), std::string::npos) << configured.out;
  }
}

}  // namespace
