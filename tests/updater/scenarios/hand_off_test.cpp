// The self-update hand-off beyond its plain case: patch.bin rebuilt from a patch of the running
// launcher, and a hand-off file that failed its check fetched again from another source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pullkit/pullkit.h"
#include "signing/signing.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/manifest/patch_field.h"
#include "updater/pass/update_error.h"
#include "updater/updatefiles.h"

namespace {

using testsupport::fileLine;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::ScriptedSource;
using updatertest::Served;

const std::string SCRIPT = "#!/bin/sh\nmv -f patch.bin brannix.exe\n";

// The running launcher and its successor: a large file of which a little changed.
const std::string RUNNING = testsupport::patterned(300'000, 11);
std::string successor() {
  std::string now = RUNNING;
  now.replace(120'000, 500, std::string(500, 'n'));
  return now;
}
const std::string NEWER = successor();

// The launcher's line with a patch field for `patch`, made from the running launcher.
std::string launcherLine(const std::string& patch) {
  std::string line = fileLine("brannix.exe", NEWER);
  line.insert(line.size() - 1,
              updater::formatPatchField(md5Of(RUNNING), patch.size(), sha256Of(patch)));
  return line;
}

class PatchedHandOff : public updatertest::UpdatePass {
 protected:
  void SetUp() override {
    UpdatePass::SetUp();
    writeFile("brannix.exe", RUNNING);
  }

  std::size_t asked(const std::string& name) {
    return std::ranges::count(requests(), "/downloads/" + name);
  }
};

// A patch offered from the running launcher: patch.bin is rebuilt from it, as a program, and the
// whole launcher is not asked for. A patch that cannot be had, is damaged, or makes other bytes
// than the line lists gives way to the whole launcher.
TEST_F(PatchedHandOff, RebuildsPatchBinFromThePatchOrElseFetchesItWhole) {
  const std::string patch = updatertest::patchOf(RUNNING, NEWER);
  std::string otherNew = NEWER;
  otherNew[200'000] ^= 1;
  const std::string patchForOther = updatertest::patchOf(RUNNING, otherNew);
  std::string damaged = patch;
  damaged[damaged.size() / 2] ^= 1;
  const std::string patchName = updater::patchName(md5Of(NEWER), md5Of(RUNNING));
  const struct {
    const char* label;
    std::string listed;          // the patch the line lists
    std::vector<Answer> served;  // the answers for it
    bool whole;                  // the whole launcher is fetched
  } cases[] = {
      {"Patch", patch, {{200, patch}}, false},
      {"PatchMissing", patch, {{404, "gone"}}, true},
      {"PatchDamaged", damaged, {{200, damaged}}, true},
      {"PatchNotTheListedOne", patch, {{200, damaged}}, true},
      {"PatchMakesOtherBytes", patchForOther, {{200, patchForOther}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("patch.bin");
    std::filesystem::remove("patch.bat");
    serve({{"version.dat", {{200, launcherLine(c.listed)}}},
           {patchName, c.served},
           {"brannix.exe", {{200, NEWER}}},
           {"patch.bat", {{200, SCRIPT}}}});
    const std::size_t patchesBefore = asked(patchName), wholeBefore = asked("brannix.exe");
    updatertest::Recorder recorder;
    EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);
    EXPECT_EQ(recorder.steps(), updatertest::startedSteps({updatertest::outOfDateStep()}));
    EXPECT_TRUE(readFile("patch.bin") == NEWER);
    EXPECT_EQ(readFile("patch.bat"), SCRIPT);
    EXPECT_TRUE(readFile("brannix.exe") == RUNNING);
    struct stat info {};
    ASSERT_EQ(stat("patch.bin", &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "patch.bin is not a program";
    EXPECT_EQ(asked(patchName) - patchesBefore, 1u);
    EXPECT_EQ(asked("brannix.exe") - wholeBefore, c.whole ? 1u : 0u);
    EXPECT_EQ(updatertest::filesHere(),
              (std::set<std::string>{"brannix.exe", "patch.bin", "patch.bat", "version.dat"}));
  }
}

// A patch.bin rebuilt from its patch is not put in place without patch.bat: when the script
// cannot be had, neither is written and no temporary stays.
TEST_F(PatchedHandOff, ARebuiltPatchBinWithoutItsScriptWritesNeither) {
  const std::string patch = updatertest::patchOf(RUNNING, NEWER);
  serve({{"version.dat", {{200, launcherLine(patch)}}},
         {updater::patchName(md5Of(NEWER), md5Of(RUNNING)), {{200, patch}}},
         {"brannix.exe", {{200, NEWER}}},
         {"patch.bat", {{404, "gone"}}}});
  try {
    pass(std::cout);
    ADD_FAILURE() << "the pass returned";
  } catch (const updater::UpdateError& error) {
    EXPECT_NE(std::string(error.what()).find("neither patch.bin nor patch.bat was written"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(updatertest::filesHere(), (std::set<std::string>{"brannix.exe", "version.dat"}));
  EXPECT_EQ(asked("brannix.exe"), 0u);
}

// patch.bin is held to the hand-off's bound whichever way it comes: a launcher listed as longer
// is not rebuilt from its patch either.
TEST_F(PatchedHandOff, APatchBinLongerThanTheHandOffsBoundIsNotRebuilt) {
  settings.limits.handOffBytes = NEWER.size() - 1;
  const std::string patch = updatertest::patchOf(RUNNING, NEWER);
  serve({{"version.dat", {{200, launcherLine(patch)}}},
         {updater::patchName(md5Of(NEWER), md5Of(RUNNING)), {{200, patch}}},
         {"brannix.exe", {{200, NEWER}}},
         {"patch.bat", {{200, SCRIPT}}}});
  // As the whole launcher's answer is: too large.
  EXPECT_THROW(pass(std::cout), pullkit::FetchError);
  EXPECT_FALSE(std::filesystem::exists("patch.bin"));
  EXPECT_FALSE(std::filesystem::exists("patch.bat"));
}

// The patch is made from the running launcher's content only: a launcher file of other content
// (another release's) is not patched, and the new launcher comes whole.
TEST_F(PatchedHandOff, NoPatchForOtherContentThanTheOffersFrom) {
  writeFile("brannix.exe", "a launcher of some other release");
  const std::string patch = updatertest::patchOf(RUNNING, NEWER);
  const std::string patchName = updater::patchName(md5Of(NEWER), md5Of(RUNNING));
  serve({{"version.dat", {{200, launcherLine(patch)}}},
         {patchName, {{200, patch}}},
         {"brannix.exe", {{200, NEWER}}},
         {"patch.bat", {{200, SCRIPT}}}});
  EXPECT_EQ(pass(std::cout), updater::PassEnd::HandedOff);
  EXPECT_TRUE(readFile("patch.bin") == NEWER);
  EXPECT_EQ(asked(patchName), 0u);
  EXPECT_EQ(asked("brannix.exe"), 1u);
}

// Signed releases over three sources: the first answers 503 for the hand-off files, the first
// mirror serves other bytes of the same sizes (a mirror holding another release), the second
// mirror the right ones. Both files are fetched again after their failed check, the mirror that
// served them asked last, and the hand-off completes.
class HandOffMirrors : public updatertest::UpdatePass {
 protected:
  void SetUp() override {
    UpdatePass::SetUp();
    bad = newSource();
    good = newSource();
    settings.mirrors = {bad->base(), good->base()};
    settings.releaseKeys = signing::parseKeyList(key.publicBase64());
    pullkit::Transport& transport = settings.limits.transport;
    transport.silenceTimeout = std::chrono::milliseconds(300);
    transport.retryPause = std::chrono::milliseconds(10);
  }

  std::size_t asked(std::unique_ptr<ScriptedSource>& server, const std::string& name) {
    return std::ranges::count(server->requests(), "/downloads/" + name);
  }

  const testsupport::TestKey key;
  std::unique_ptr<ScriptedSource> bad;
  std::unique_ptr<ScriptedSource> good;
};

TEST_F(HandOffMirrors, AHandOffFileThatFailedItsCheckComesFromTheNextSource) {
  const std::string launcher(70'000, 'L');
  std::string otherLauncher = launcher;
  otherLauncher[500] = 'X';
  std::string otherScript = SCRIPT;
  otherScript[3] = 'X';
  const std::string manifest = updatertest::releaseLine(100) + fileLine("brannix.exe", launcher) +
                               fileLine("patch.bat", SCRIPT);
  writeFile("brannix.exe", "running launcher");
  serve({{"version.dat", {{200, manifest}}},
         {"version.dat.sig", {{200, key.signatureFile("version.dat", manifest)}}},
         {"brannix.exe", {{503, "busy"}}},
         {"patch.bat", {{503, "busy"}}}});
  bad->serve({{"brannix.exe", {{200, otherLauncher}}}, {"patch.bat", {{200, otherScript}}}});
  good->serve({{"brannix.exe", {{200, launcher}}}, {"patch.bat", {{200, SCRIPT}}}});

  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::filesystem::remove("patch.bin");
    std::filesystem::remove("patch.bat");
    updatertest::Recorder recorder;
    EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);
    EXPECT_EQ(readFile("patch.bin"), launcher);
    EXPECT_EQ(readFile("patch.bat"), SCRIPT);
    EXPECT_EQ(readFile("brannix.exe"), "running launcher");
  }
  // The bad mirror was asked: the case is the fault, not a pass that went round it.
  EXPECT_GE(asked(bad, "brannix.exe"), 1u);
  EXPECT_GE(asked(bad, "patch.bat"), 1u);
  EXPECT_GE(asked(good, "brannix.exe"), 3u);
  EXPECT_GE(asked(good, "patch.bat"), 3u);
}

// Every source serving other bytes: the hand-off gives up after the attempts of one name, and
// neither file is written.
TEST_F(HandOffMirrors, EverySourceWrongWritesNeitherAfterTheAttemptsOfOneName) {
  const std::string launcher(70'000, 'L');
  std::string otherLauncher = launcher;
  otherLauncher[500] = 'X';
  const std::string manifest = updatertest::releaseLine(100) + fileLine("brannix.exe", launcher) +
                               fileLine("patch.bat", SCRIPT);
  writeFile("brannix.exe", "running launcher");
  const Served wrong{{"brannix.exe", {{200, otherLauncher}}}, {"patch.bat", {{200, SCRIPT}}}};
  Served first = wrong;
  first["version.dat"] = {{200, manifest}};
  first["version.dat.sig"] = {{200, key.signatureFile("version.dat", manifest)}};
  serve(first);
  bad->serve(wrong);
  good->serve(wrong);
  try {
    pass(std::cout);
    ADD_FAILURE() << "the pass returned";
  } catch (const updater::UpdateError& error) {
    EXPECT_NE(std::string(error.what()).find("download of brannix.exe does not match"),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists("patch.bin"));
  EXPECT_FALSE(std::filesystem::exists("patch.bat"));
  const std::size_t launcherAsked = asked(bad, "brannix.exe") + asked(good, "brannix.exe") +
                                    std::ranges::count(requests(), "/downloads/brannix.exe");
  EXPECT_EQ(launcherAsked, static_cast<std::size_t>(settings.limits.attemptsPerName));
}

}  // namespace
