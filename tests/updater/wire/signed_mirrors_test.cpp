// A signed release served from several places: a manifest or signature refused, slow or crawling
// on one source is taken from another, and a frozen mirror's old release is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pullkit/pullkit.h"
#include "signing/signing.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/mirrored_pass.h"
#include "tests/updater/support/release_problem.h"
#include "tests/updater/support/update_pass.h"
#include "updater/manifest/release_line.h"
#include "updater/updatefiles.h"

namespace {

using namespace std::chrono_literals;
using testsupport::fileLine;
using testsupport::md5Of;
using testsupport::readFile;
using updatertest::Answer;
using updatertest::passSteps;
using updatertest::releaseLine;
using updatertest::ScriptedServer;
using updatertest::Seen;

// The update base address and a mirror, both loopback servers.
using MirrorFailover = updatertest::MirroredPass;
using updatertest::refusingBase;

// A page a misconfigured host answers every name with.
const std::string PAGE = "<!DOCTYPE html>\n<html><body><h1>Welcome to nginx!</h1></body></html>\n";
Answer htmlPage(const std::string& page = PAGE) {
  return Answer{.body = page, .type = "text/html; charset=utf-8"};
}

// Signed releases over two sources: a manifest that the first source serves and the checks
// refuse (or that is no manifest at all) is that source's failure, and the mirror's is taken;
// nothing of the refused one is stored. Only when the mirror's is refused too does the pass end,
// with the refusal that tells most.
class SignedMirrors : public MirrorFailover {
 protected:
  void SetUp() override {
    MirrorFailover::SetUp();
    settings.releaseKeys = signing::parseKeyList(key.publicBase64());
    testsupport::writeFile("version.dat", STORED);
    testsupport::writeFile("a", STORED_A);
  }

  // A source's version.dat, signed by `by`, and the file it lists.
  updatertest::Served release(const std::string& manifest, const testsupport::TestKey& by,
                              const std::string& a) {
    return {{"version.dat", {{200, manifest}}},
            {"version.dat.sig", {{200, by.signatureFile("version.dat", manifest)}}},
            {"a", {{200, a}}}};
  }

  const testsupport::TestKey key, stranger;
  const std::string STORED_A = "content of a, release 101\n";
  const std::string NEW_A = "content of a, release 102\n";
  const std::string STORED = releaseLine(101) + fileLine("a", STORED_A);
  const std::string NEWER = releaseLine(102) + fileLine("a", NEW_A);
  const std::string OLDER = releaseLine(100) + fileLine("a", "content of a, release 100\n");
};

TEST_F(SignedMirrors, AManifestRefusedOnTheFirstSourceIsTakenFromTheMirror) {
  const std::string a103 = fileLine("a", "content of a, release 103\n");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string expired =
      "#brannix serial=103 expires=" + updater::formatUtc(now - std::chrono::hours(1)) + "\n" +
      a103;
  const std::string unexpiring = "#brannix serial=103\n" + a103;
  const std::string farAhead = releaseLine(103, std::chrono::days(90)) + a103;
  const struct {
    const char* label;
    updatertest::Served first;
    // Reported when the mirror serves an older release: the refusal that tells most.
    updater::ReleaseProblem whenBothRefuse;
  } cases[] = {
      {"OlderRelease", release(OLDER, key, NEW_A), updater::ReleaseProblem::Rollback},
      {"BadlySigned", release(releaseLine(103) + a103, stranger, NEW_A),
       updater::ReleaseProblem::WrongSignature},
      {"Expired", release(expired, key, NEW_A), updater::ReleaseProblem::Expired},
      {"WithoutExpiry", release(unexpiring, key, NEW_A), updater::ReleaseProblem::NoExpiry},
      {"ExpiringTooFarAhead", release(farAhead, key, NEW_A),
       updater::ReleaseProblem::ExpiresTooLate},
      // No refusal of its own: the mirror's is the report.
      {"HtmlPage",
       {{"version.dat", {htmlPage()}}, {"version.dat.sig", {htmlPage()}}},
       updater::ReleaseProblem::Rollback},
      {"Forbidden",
       {{"version.dat", {{403, "forbidden"}}}, {"version.dat.sig", {{403, "forbidden"}}}},
       updater::ReleaseProblem::Rollback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::writeFile("version.dat", STORED);
    testsupport::writeFile("a", STORED_A);
    serve(c.first);
    mirror.serve(release(NEWER, key, NEW_A));
    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("version.dat"), NEWER);
    EXPECT_EQ(readFile("a"), NEW_A);

    // The mirror a release behind: every source refused.
    testsupport::writeFile("version.dat", STORED);
    testsupport::writeFile("a", STORED_A);
    serve(c.first);
    mirror.serve(release(OLDER, key, "content of a, release 100\n"));
    updatertest::Recorder recorder;
    try {
      pass(recorder);
      ADD_FAILURE() << "the pass took a manifest";
    } catch (const updater::ReleaseError& error) {
      EXPECT_EQ(error.problem(), c.whenBothRefuse) << error.what();
    }
    EXPECT_EQ(recorder.steps(), updatertest::startedSteps({}));
    EXPECT_EQ(readFile("version.dat"), STORED);
    EXPECT_EQ(readFile("a"), STORED_A);
  }
}

// The first source answers the manifest once only after the silence limit: the request moves to
// the mirror, which is a release behind; the first source is asked again before the pass gives
// up, and its release is taken.
TEST_F(SignedMirrors, ASlowFirstSourceIsAskedAgainWhenTheMirrorLags) {
  updatertest::Served first = release(NEWER, key, NEW_A);
  first["version.dat"] = {Answer{.body = NEWER, .delay = 1s}, Answer{200, NEWER}};
  serve(first);
  mirror.serve(release(OLDER, key, "content of a, release 100\n"));

  EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("version.dat"), NEWER);
  EXPECT_EQ(readFile("a"), NEW_A);
  const std::vector<std::string> asked = requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/downloads/version.dat"), 2);
}

// The first source answers the manifest once only after the silence limit, and the mirror
// answers every name with an HTML page: the first source is asked again before the pass takes
// the page (unsigned) or refuses it (signed), and its release is taken.
TEST_F(SignedMirrors, ASlowFirstSourceIsAskedAgainWhenTheMirrorAnswersWithAPage) {
  for (const bool signedMode : {false, true}) {
    SCOPED_TRACE(signedMode ? "signed" : "unsigned");
    testsupport::writeFile("version.dat", STORED);
    testsupport::writeFile("a", STORED_A);
    settings.releaseKeys =
        signedMode ? signing::parseKeyList(key.publicBase64()) : std::vector<signing::PublicKey>{};
    updatertest::Served first = release(NEWER, key, NEW_A);
    first["version.dat"] = {Answer{.body = NEWER, .delay = 1s}, Answer{200, NEWER}};
    serve(first);
    mirror.serve(
        {{"version.dat", {htmlPage()}}, {"version.dat.sig", {htmlPage()}}, {"a", {htmlPage()}}});

    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("version.dat"), NEWER);
    EXPECT_EQ(readFile("a"), NEW_A);
  }
}

// The first source sends the manifest's signature so slowly that its deadline passes, never
// silent long enough to count as gone: the mirror's release is taken.
TEST_F(SignedMirrors, ASignatureCrawlingPastItsDeadlineOnTheFirstSourceIsTakenFromTheMirror) {
  settings.limits.smallFileDeadline = 1s;
  updatertest::Served first = release(NEWER, key, NEW_A);
  first["version.dat.sig"] = {
      Answer{.body = key.signatureFile("version.dat", NEWER), .pace = 200ms}};
  serve(first);
  mirror.serve(release(NEWER, key, NEW_A));

  EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("version.dat"), NEWER);
  EXPECT_EQ(readFile("a"), NEW_A);
}

// A fresh install whose first source is down and whose mirror froze on an old release without
// an expiry: the frozen release is refused, not taken for ever.
TEST_F(SignedMirrors, AFrozenMirrorsReleaseWithoutExpiryIsRefused) {
  std::filesystem::remove("version.dat");
  std::filesystem::remove("a");
  settings.updateUrl = refusingBase();
  mirror.serve(release("#brannix serial=100\n" + fileLine("a", NEW_A), key, NEW_A));
  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "the pass took the frozen release";
  } catch (const updater::ReleaseError& error) {
    EXPECT_EQ(error.problem(), updater::ReleaseProblem::NoExpiry) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists("version.dat"));
  EXPECT_FALSE(std::filesystem::exists("a"));
}

// Three sources: the first down, the first mirror answering every name with an HTML page (or, in
// a signed release, serving an older one), the second mirror with the release: the second
// mirror serves the update.
TEST_F(SignedMirrors, TheFirstSourceDownAndABadMirrorLeaveItToTheNextMirror) {
  ScriptedServer second;
  settings.updateUrl = refusingBase();
  settings.mirrors = {mirror.base(), second.base()};
  for (const bool signedMode : {false, true}) {
    SCOPED_TRACE(signedMode ? "signed" : "unsigned");
    testsupport::writeFile("version.dat", STORED);
    testsupport::writeFile("a", STORED_A);
    settings.releaseKeys =
        signedMode ? signing::parseKeyList(key.publicBase64()) : std::vector<signing::PublicKey>{};
    if (signedMode) {
      mirror.serve(release(OLDER, key, "content of a, release 100\n"));
    } else {
      mirror.serve({{"version.dat", {htmlPage()}}, {"a", {htmlPage()}}});
    }
    second.serve(release(NEWER, key, NEW_A));
    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("version.dat"), NEWER);
    EXPECT_EQ(readFile("a"), NEW_A);
  }
}

}  // namespace
