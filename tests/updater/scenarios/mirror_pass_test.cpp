// The pass over a release served from several places, held in memory: a source that failed is
// asked last, bytes that fail their check are asked of the other sources, a page or a manifest
// past its bound is taken from a source that gives more, and a signed manifest comes with its
// signature from one source.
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
using updatertest::ScriptedSource;
using updatertest::Seen;

class MirrorPass : public updatertest::UpdatePass {
 protected:
  void SetUp() override {
    UpdatePass::SetUp();
    mirror = newSource();
    settings.mirrors = {mirror->base()};
    pullkit::Transport& transport = settings.limits.transport;
    transport.silenceTimeout = 300ms;
    transport.connectTimeout = 2s;
    transport.retryPause = 10ms;
  }

  // The requests the mirror got for `name`, with their ranges.
  std::vector<std::string> mirrorRanges(const std::string& name) {
    std::vector<std::string> ranges;
    for (const Seen& s : mirror->seen()) {
      if (s.target == "/downloads/" + name) ranges.push_back(s.range);
    }
    return ranges;
  }

  std::unique_ptr<ScriptedSource> mirror;
};

const std::string CONTENT = testsupport::patterned(200'000, 7);

// A page a misconfigured host answers every name with.
const std::string PAGE = "<!DOCTYPE html>\n<html><body><h1>Welcome to nginx!</h1></body></html>\n";
Answer htmlPage(const std::string& page = PAGE) {
  return Answer{.body = page, .type = "text/html; charset=utf-8"};
}

// Later transfers go to the source that did not fail: the first source is asked once.
TEST_F(MirrorPass, ASourceThatFailedIsTriedLast) {
  std::string manifest;
  updatertest::Served first, second;
  for (const char* name : {"a", "b", "c", "d"}) {
    manifest += fileLine(name, name);
    first[name] = {{503, "busy"}};
    second[name] = {{200, name}};
  }
  first["version.dat"] = {{503, "busy"}};
  second["version.dat"] = {{200, manifest}};
  serve(first);
  mirror->serve(second);

  EXPECT_EQ(runPass().steps.size(), 2u + 2 * 4);
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(readFile(name), name);
  EXPECT_EQ(requests(), std::vector<std::string>{"/downloads/version.dat"});
}

// Signed releases: the manifest and its signature always come from one source, whichever of
// them a source fails to serve.
TEST_F(MirrorPass, ASignedManifestAndItsSignatureComeFromOneSource) {
  const testsupport::TestKey key;
  settings.releaseKeys = signing::parseKeyList(key.publicBase64());
  const std::string a = "content of a\n";
  // The mirror lags a release behind: its manifest and signature are of the one before.
  const std::string older = releaseLine(100) + fileLine("a", "old a\n");
  const std::string newer = releaseLine(101) + fileLine("a", a);
  const std::string newerSignature = key.signatureFile("version.dat", newer);
  mirror->serve({{"version.dat", {{200, older}}},
                 {"version.dat.sig", {{200, key.signatureFile("version.dat", older)}}},
                 {"a", {{200, "old a\n"}}}});
  const struct {
    const char* label;
    updatertest::Served first;
    std::string release;  // the manifest the pass takes
  } cases[] = {
      {"SignatureFailsThere",
       {{"version.dat", {{200, newer}}}, {"version.dat.sig", {{503, "busy"}}}, {"a", {{200, a}}}},
       older},
      {"ManifestFailsThere",
       {{"version.dat", {{503, "busy"}}},
        {"version.dat.sig", {{200, newerSignature}}},
        {"a", {{200, a}}}},
       older},
      {"BothServed",
       {{"version.dat", {{200, newer}}},
        {"version.dat.sig", {{200, newerSignature}}},
        {"a", {{200, a}}}},
       newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("version.dat");
    std::filesystem::remove("a");
    serve(c.first);
    runPass();
    EXPECT_EQ(readFile("version.dat"), c.release);
    EXPECT_EQ(readFile("a"), c.release == newer ? a : "old a\n");
  }
}

// A mirror that lags serves the old bytes of a file under its name: the attempt after the failed
// check asks the other source first, even one that failed before.
TEST_F(MirrorPass, AfterAFailedCheckTheSourceThatServedTheFileIsAskedLast) {
  const std::string fresh = "content of a, new\n", stale = "content of a, old\n";
  serve({{"version.dat", {{200, fileLine("a", fresh)}}},
         {"a", {{503, "busy"}, {200, fresh}}}});  // the 503 marks it failed: tried last
  mirror->serve({{"a", {{200, stale}}}});

  const std::vector<std::string> steps = runPass().steps;
  ASSERT_GE(steps.size(), 3u);
  EXPECT_TRUE(steps[2].starts_with("failed a: mismatch, again")) << steps[2];
  EXPECT_EQ(steps, passSteps({"updating a", steps[2], "updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), fresh);
  EXPECT_EQ(mirrorRanges("a").size(), 1u);
}

// Unsigned: an HTML page or an error status from one of several sources is that source's failure,
// and the next serves the manifest; only when every source gives one, or from the only source,
// is it stored and read as the manifest (its lines without a comma dropped).
TEST_F(MirrorPass, AnHtmlPageIsTheManifestOnlyWhenNoSourceGivesMore) {
  const std::string manifest = fileLine("a", CONTENT);
  const std::string mirrorPage = "<html><body>mirror</body></html>\n";
  const struct {
    const char* label;
    Answer first;
    std::optional<Answer> mirror;  // none: no mirror
    std::string stored;            // version.dat afterwards
  } cases[] = {
      {"HtmlPageFromTheFirst", htmlPage(), Answer{200, manifest}, manifest},
      {"HtmlTypeInCapitals", Answer{.body = PAGE, .type = "Text/HTML"}, Answer{200, manifest},
       manifest},
      {"ForbiddenAtTheFirst", Answer{403, "<h1>Forbidden</h1>\n"}, Answer{200, manifest}, manifest},
      {"HtmlPageFromEvery", htmlPage(), htmlPage(mirrorPage), mirrorPage},
      {"HtmlPageFromTheOnlySource", htmlPage(), std::nullopt, PAGE},
  };
  const std::string firstSource = settings.updateUrl;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("version.dat");
    testsupport::writeFile("a", "local a");
    settings.mirrors.clear();
    if (c.mirror) settings.mirrors = {mirror->base()};
    serve({{"version.dat", {c.first}}, {"a", {{200, CONTENT}}}});
    if (c.mirror) mirror->serve({{"version.dat", {*c.mirror}}, {"a", {{200, CONTENT}}}});

    const bool served = c.stored == manifest;
    EXPECT_EQ(runPass().steps, passSteps(served ? std::vector<std::string>{"updating a", "placed a"}
                                                : std::vector<std::string>{}));
    EXPECT_EQ(readFile("version.dat"), c.stored);
    EXPECT_EQ(readFile("a"), served ? CONTENT : "local a");
  }
}

// The first source answers the manifest with more than a manifest may hold (a file of another
// name, a page without end), announced or not: that source's failure, and the mirror's is taken.
TEST_F(MirrorPass, AManifestTooLargeOnTheFirstSourceIsTakenFromTheMirror) {
  settings.limits.manifestBytes = 4096;
  const std::string manifest = fileLine("a", CONTENT);
  const std::string padding(1000, '\n');
  const struct {
    const char* label;
    Answer first;
  } cases[] = {
      {"Announced", Answer{200, manifest + std::string(5000, '\n')}},
      {"Unannounced", Answer{.body = padding, .repeat = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("version.dat");
    std::filesystem::remove("a");
    serve({{"version.dat", {c.first}}, {"a", {{200, CONTENT}}}});
    mirror->serve({{"version.dat", {{200, manifest}}}, {"a", {{200, CONTENT}}}});
    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("version.dat"), manifest);
    EXPECT_EQ(readFile("a"), CONTENT);
  }
}

// Three sources, the first two serving other bytes under the file's name (one lags a release
// behind, the other answers every file with an HTML page): each attempt after a failed check
// goes to a source whose bytes of the file have not failed it yet, and the third source's file
// is placed within the attempts of one name.
TEST_F(MirrorPass, AFileWrongOnTwoSourcesComesFromTheThird) {
  const std::unique_ptr<ScriptedSource> third = newSource();
  const std::string fresh = "content of a, new\n", stale = "content of a, old\n";
  const std::string page = "<html><body>welcome</body></html>\n";
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"Md5Only", "a," + md5Of(fresh) + "\n"},
      {"SizeAndSha256", fileLine("a", fresh)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("a");
    settings.mirrors = {mirror->base(), third->base()};
    serve({{"version.dat", {{200, c.line}}}, {"a", {{200, stale}}}});
    mirror->serve({{"version.dat", {{200, c.line}}}, {"a", {htmlPage(page)}}});
    third->serve({{"version.dat", {{200, c.line}}}, {"a", {{200, fresh}}}});

    const std::vector<std::string> steps = runPass().steps;
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], "placed a") << testing::PrintToString(steps);
    EXPECT_EQ(readFile("a"), fresh);
  }
}

// A mirror answering every file with an HTML page (a host misconfigured for them), whatever
// its line lists: once its bytes of a file failed their check, the other files are asked of the
// first source first, and all are placed; the pages cost the few attempts sent to the mirror
// before the first check, not one for every file probing it (about 90 of 200 before).
TEST_F(MirrorPass, AMirrorWhosePagesFailTheirChecksIsAskedLastForTheOtherFiles) {
  constexpr int FILES = 200;
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "SizeAndSha256" : "Md5Only");
    std::string manifest;
    updatertest::Served first, second;
    for (int i = 0; i < FILES; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string content = "content of " + name + "\n";
      std::filesystem::remove(name);
      manifest += checked ? fileLine(name, content) : name + "," + md5Of(content) + "\n";
      first[name] = {{200, content}};
      second[name] = {htmlPage()};
    }
    first["version.dat"] = {{200, manifest}};
    serve(first);
    mirror->serve(second);

    const std::vector<std::string> steps = runPass().steps;
    const auto failed = std::count_if(steps.begin(), steps.end(), [](const std::string& step) {
      return step.starts_with("failed ");
    });
    EXPECT_LE(failed, 10) << testing::PrintToString(steps);
    for (int i = 0; i < FILES; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(readFile(name), "content of " + name + "\n");
    }
  }
}

}  // namespace
