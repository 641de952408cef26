// The self-update hand-off: a stale launcher brings the new one and the patch script, both or
// neither, and ends the pass.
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

// One manifest and the folder it meets. The label doubles as the test's name, and the local files
// are written before the pass.
struct HandOffCase {
  const char* label;
  Files local;
  std::string manifest;
  std::vector<std::string> steps;  // told before the hand-off's own
  Files after;                     // besides version.dat, patch.bin and patch.bat
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.label; }

class HandOff : public UpdatePass, public ::testing::WithParamInterface<HandOffCase> {};

// Each case lists brannix.exe with the digest of "newer launcher", which neither the running file
// nor a missing one matches, so the pass must reach the hand-off at that line and stop there.
TEST_P(HandOff, FetchesTheNewLauncherAndPatchScriptAndEndsThePass) {
  const HandOffCase& c = GetParam();
  for (const auto& [name, content] : c.local) writeFile(name, content);
  // These bytes differ from the text whose digest the manifests list; the test expects patch.bin
  // to hold them just as they were served.
  const std::string launcher(70000, 'L');
  serve({{"version.dat", {{200, c.manifest}}},
         {"brannix.exe", {{200, launcher}}},
         {"patch.bat", {{200, "copy patch.bin brannix.exe\r\n"}}},
         {"ahead", {{200, "ahead new\n"}}},
         {"behind", {{200, "behind new\n"}}}});

  // The out-of-date step goes last: lines before the launcher's are still told, while a line after
  // it must add no step.
  std::vector<std::string> expected = startedSteps(c.steps);
  expected.push_back(updatertest::outOfDateStep());

  updatertest::Recorder recorder;
  EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);
  EXPECT_EQ(recorder.steps(), expected);

  // Start from the case's own files and add the three that every hand-off leaves. A patch.bat from
  // before the pass must therefore have given way to the served script.
  Files files = c.after;
  files["version.dat"] = c.manifest;
  files["patch.bin"] = launcher;
  files["patch.bat"] = "copy patch.bin brannix.exe\r\n";
  std::set<std::string> names;
  for (const auto& [name, content] : files) {
    names.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  // A download ahead of the lines left behind keeps what arrived, for the new launcher's pass.
  for (const std::string& kept : testsupport::keptDownloadsIn(".")) {
    // The names of kept downloads are not known beforehand, so they are taken from the folder.
    // Their content must be a leading part of what was served for behind, and an empty file passes
    // too.
    names.insert(kept);
    EXPECT_TRUE(std::string("behind new\n").starts_with(readFile(kept))) << kept;
  }
  // The sets must be equal, so a leftover temporary fails the case, and so does a brannix.exe that
  // appears where none stood before.
  EXPECT_EQ(filesHere(), names);
  // The script is fetched once, also when the manifest lists it.
  EXPECT_EQ(std::ranges::count(requests(), "/downloads/patch.bat"), 1);
}

// The position of a line decides its fate. In the first case ahead is replaced before the
// launcher's line is reached, while behind keeps its old content. A patch.bat listed before the
// launcher is placed by its own step first; listed after it, it comes with the hand-off alone and
// tells no step.
std::vector<HandOffCase> handOffCases() {
  const std::string aheadLine = "ahead," + md5Of("ahead new\n") + "\n";
  const std::string behindLine = "behind," + md5Of("behind new\n") + "\n";
  return {
      {"StaleLauncherBetweenTwoStaleFiles",
       {{"brannix.exe", "running launcher"}, {"ahead", "ahead old\n"}, {"behind", "behind old\n"}},
       aheadLine + "brannix.exe," + md5Of("newer launcher") + "\n" + behindLine,
       {"updating ahead", "placed ahead"},
       {{"brannix.exe", "running launcher"}, {"ahead", "ahead new\n"}, {"behind", "behind old\n"}}},
      {"NoLauncherFileCountsAsStale",
       {},
       "brannix.exe," + md5Of("newer launcher") + "\r\n" + behindLine,
       {},
       {}},
      {"PatchScriptListedAndStaleBeforeTheLauncher",
       {{"brannix.exe", "running launcher"}, {"patch.bat", "earlier script"}},
       "patch.bat," + md5Of("copy patch.bin brannix.exe\r\n") + "\nbrannix.exe," +
           md5Of("newer launcher") + "\n",
       {"updating patch.bat", "placed patch.bat"},
       {{"brannix.exe", "running launcher"}}},
      {"PatchScriptListedAfterTheLauncher",
       {{"brannix.exe", "running launcher"}},
       "brannix.exe," + md5Of("newer launcher") + "\npatch.bat," +
           md5Of("copy patch.bin brannix.exe\r\n") + "\n",
       {},
       {{"brannix.exe", "running launcher"}}},
  };
}

// No brannix.exe is written here, so its line is stale in each round and the pass goes straight to
// the hand-off.
TEST_F(UpdatePass, HandOffWritesNeitherFileUnlessBothAnswersAreSuccesses) {
  const std::string manifest = "brannix.exe," + md5Of("newer launcher") + "\n";
  struct Case {
    const char* label;
    Served served;
    std::string failure;
  };
  // In the redirect case the target "gone" is not served and answers 404, yet the error must name
  // brannix.exe, the file asked for, and not the target.
  const Case cases[] = {
      {"LauncherMissing", {{"patch.bat", {{200, "script"}}}}, "answered 404 for brannix.exe"},
      {"LauncherRedirectedToAnErrorPage",
       {{"brannix.exe", {{302, "", false, "gone"}}}, {"patch.bat", {{200, "script"}}}},
       "answered 404 for brannix.exe"},
      {"ScriptForbidden",
       {{"brannix.exe", {{200, "newer launcher"}}}, {"patch.bat", {{403, "no"}}}},
       "answered 403 for patch.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew each round, so that the checks below prove the script of before survives a
    // failed hand-off.
    writeFile("patch.bat", "earlier script");
    Served served = c.served;
    served["version.dat"] = {{200, manifest}};
    serve(served);
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
    }
    // No patch.bin may appear, even in the last case, where the launcher's own answer was a 200
    // and only the script was refused.
    EXPECT_EQ(filesHere(), (std::set<std::string>{"version.dat", "patch.bat"}));
    EXPECT_EQ(readFile("patch.bat"), "earlier script");
  }
}

// Both answers are fine, but patch.bat cannot be put in place (a folder holds its name): the
// launcher put in place first is taken back, so exit status 1 still means both files are there.
TEST_F(UpdatePass, HandOffBlockedAtItsSecondFileLeavesNeither) {
  // Taking back has two outcomes: with no patch.bin before, the new one must vanish; with one, the
  // earlier content must return.
  const std::optional<std::string> earlierLaunchers[] = {std::nullopt, "earlier launcher"};
  for (const std::optional<std::string>& earlier : earlierLaunchers) {
    SCOPED_TRACE(earlier ? "with an earlier patch.bin" : "without patch.bin");
    // Clears whatever a failed earlier round left, so the rounds stay independent; removing a
    // missing file is no error.
    fs::remove("patch.bin");
    if (earlier) writeFile("patch.bin", *earlier);
    // A file cannot be renamed over a folder, and the inner folder keeps patch.bat from being
    // removed as an empty one. The second round finds both already there, which is no error.
    fs::create_directories("patch.bat/inside");
    serve({{"version.dat", {{200, "brannix.exe," + md5Of("newer launcher") + "\n"}}},
           {"brannix.exe", {{200, "newer launcher"}}},
           {"patch.bat", {{200, "script"}}}});
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      // The error must name the second file, which shows that the failure came while placing it
      // and not while fetching the launcher.
      EXPECT_EQ(error.file(), "patch.bat");
      EXPECT_NE(std::string(error.what()).find("neither patch.bin nor patch.bat was written"),
                std::string::npos)
          << error.what();
    }
    // The blocking folder is still there but is not expected in the list, since filesHere leaves
    // folders out.
    std::set<std::string> expected{"version.dat"};
    if (earlier) {
      expected.insert("patch.bin");
      EXPECT_EQ(readFile("patch.bin"), *earlier);
    }
    EXPECT_EQ(filesHere(), expected);
  }
}

// The labels become the last part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Launcher, HandOff, ::testing::ValuesIn(handOffCases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
