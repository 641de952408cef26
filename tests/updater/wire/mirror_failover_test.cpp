// The pass over a release served from two places over loopback, the update base address and a
// mirror: a fault of the first source on the wire (refused, unresolvable, no TLS, silent,
// crawling) passes the work to the mirror without a word in the output, a download that falls
// silent or crawls continues there where it stopped, and the manifest always comes whole from
// one of them.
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
#include "tests/support/fault_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/mirrored_pass.h"
#include "tests/updater/support/release_problem.h"
#include "tests/updater/support/update_pass.h"
#include "updater/manifest/release_line.h"
#include "updater/updatefiles.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultReply;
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

const std::string CONTENT = testsupport::patterned(200'000, 7);

// A source over the fault server: each name under /downloads/ gets its reply, any other 404;
// the requests for each name are counted.
class FaultSource {
 public:
  explicit FaultSource(std::map<std::string, FaultReply> replies)
      : m_replies(std::move(replies)),
        m_server(testsupport::FaultServer::Protocol::Http1,
                 [this](int, const std::string& target) { return reply(target); }) {}

  std::string base() const { return m_server.url("/downloads/"); }
  int asked(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return m_asked[name];
  }

 private:
  FaultReply reply(const std::string& target) {
    const std::string name = target.substr(std::string("/downloads/").size());
    std::lock_guard lock(m_mutex);
    ++m_asked[name];
    const auto found = m_replies.find(name);
    return found == m_replies.end() ? FaultReply::answer(404, "no such file") : found->second;
  }

  const std::map<std::string, FaultReply> m_replies;
  std::mutex m_mutex;
  std::map<std::string, int> m_asked;
  testsupport::FaultServer m_server;  // last: stopped before what its script uses goes
};

// What the mirror is measured by while a download crawls on the first source: a file it serves
// at once, large enough to measure it.
const std::string MEASURING = testsupport::patterned(300'000, 8);

enum class FirstSource { Serves, Refuses, Unresolvable, NoTls };

struct FaultCase {
  const char* label;
  FirstSource first;
  std::vector<Answer> firstAnswers;  // of the first source for "a", when it serves
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class SourceFaults : public MirrorFailover, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the first source does wrong, the pass ends with the right file and tells exactly what
// a pass over one healthy source tells.
TEST_P(SourceFaults, LeaveTheWorkToTheMirrorUnseen) {
  const FaultCase& c = GetParam();
  const std::string manifest = fileLine("a", CONTENT);
  switch (c.first) {
    case FirstSource::Serves:
      serve({{"version.dat", {{200, manifest}}}, {"a", c.firstAnswers}});
      break;
    case FirstSource::Refuses:
      settings.updateUrl = refusingBase();
      break;
    case FirstSource::Unresolvable:
      settings.updateUrl = "http://no-such-host.invalid/downloads/";
      break;
    case FirstSource::NoTls:  // a plain HTTP server asked for TLS
      serve({{"version.dat", {{200, manifest}}}, {"a", {{200, CONTENT}}}});
      settings.updateUrl = "https" + settings.updateUrl.substr(4);
      break;
  }
  mirror.serve(
      {{"version.dat", {{200, manifest}}}, {"a", {Answer{.body = CONTENT, .ranges = true}}}});

  const updatertest::Observed observed = runPass();
  EXPECT_EQ(observed.steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), CONTENT);
  EXPECT_EQ(mirrorRanges("a").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceFaults,
    ::testing::Values(
        FaultCase{"Refused", FirstSource::Refuses, {}},
        FaultCase{"Unresolvable", FirstSource::Unresolvable, {}},
        FaultCase{"TlsFailure", FirstSource::NoTls, {}},
        FaultCase{"ServerError", FirstSource::Serves, {{503, "busy"}}},
        FaultCase{"MissingThereOnly", FirstSource::Serves, {{404, "not yet"}}},
        FaultCase{
            "SilentBeforeTheHeaders", FirstSource::Serves, {Answer{.body = CONTENT, .delay = 1s}}},
        FaultCase{"SilentInTheBody", FirstSource::Serves, {Answer{.body = CONTENT, .pace = 1s}}}),
    [](const auto& info) { return std::string(info.param.label); });

// A download that falls silent in its body continues on the mirror from the bytes it has,
// whatever its line lists: the digests of the whole file are checked at the end.

TEST_F(MirrorFailover, ASilentDownloadContinuesOnTheMirror) {
  const std::size_t piece = CONTENT.size() / 10;  // what the first source sends before it stalls
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"SizeAndSha256", fileLine("a", CONTENT)},
      {"SizeOnly", "a," + md5Of(CONTENT) + ",size=" + std::to_string(CONTENT.size()) + "\n"},
      {"Md5Only", "a," + md5Of(CONTENT) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("a");
    serve({{"version.dat", {{200, c.line}}}, {"a", {Answer{.body = CONTENT, .pace = 1s}}}});
    mirror.serve(
        {{"version.dat", {{200, c.line}}}, {"a", {Answer{.body = CONTENT, .ranges = true}}}});
    const std::size_t before = mirrorRanges("a").size();

    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("a"), CONTENT);
    const std::vector<std::string> ranges = mirrorRanges("a");
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(piece) + "-");
  }
}

// A download that crawls on the first source (fast at first, then at a small part of the rate the
// mirror served "b" at) moves to the mirror and continues there where it stopped, whatever its
// line lists; the whole file is checked at the end.
TEST_F(MirrorFailover, ACrawlingDownloadContinuesOnTheMirror) {
  settings.limits.transport.slowSourceAfter = 500ms;
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"Md5Only", "a," + md5Of(CONTENT) + "\n"},
      {"SizeOnly", "a," + md5Of(CONTENT) + ",size=" + std::to_string(CONTENT.size()) + "\n"},
      {"SizeAndSha256", fileLine("a", CONTENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("a");
    std::filesystem::remove("b");
    const std::string manifest = c.line + fileLine("b", MEASURING);
    FaultSource first({{"version.dat", FaultReply::answer(200, manifest)},
                       {"a", FaultReply::crawl(CONTENT, 20'000, 20'000)},
                       {"b", FaultReply::answer(200, MEASURING)}});
    settings.updateUrl = first.base();
    mirror.serve({{"version.dat", {{200, manifest}}},
                  {"a", {Answer{.body = CONTENT, .ranges = true}}},
                  {"b", {{200, MEASURING}}}});
    const std::size_t before = mirrorRanges("a").size();

    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a", "updating b", "placed b"}));
    EXPECT_EQ(readFile("a"), CONTENT);
    EXPECT_EQ(first.asked("a"), 1);
    const std::vector<std::string> ranges = mirrorRanges("a");
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_TRUE(ranges.back().starts_with("bytes=") && ranges.back() != "bytes=0-")
        << ranges.back();
  }
}

// A mirror that lags serves the old bytes of "a": a download that crawls on the first source and
// continues there is the new file's start with the old one's end, and fails its line's check.
// Without a SHA-256 to tell a right piece from a wrong one, the next attempt fetches the file
// whole from one source (the first: the mirror served the failed end), crawling or not.
TEST_F(MirrorFailover, AJoinedDownloadThatFailsItsCheckComesWholeFromOneSourceNext) {
  settings.limits.transport.slowSourceAfter = 500ms;
  const std::string stale = testsupport::patterned(CONTENT.size(), 9);
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"Md5Only", "a," + md5Of(CONTENT) + "\n"},
      {"SizeOnly", "a," + md5Of(CONTENT) + ",size=" + std::to_string(CONTENT.size()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("a");
    std::filesystem::remove("b");
    const std::string manifest = c.line + fileLine("b", MEASURING);
    FaultSource first({{"version.dat", FaultReply::answer(200, manifest)},
                       {"a", FaultReply::crawl(CONTENT, 20'000, 100'000)},
                       {"b", FaultReply::answer(200, MEASURING)}});
    settings.updateUrl = first.base();
    mirror.serve({{"version.dat", {{200, manifest}}},
                  {"a", {Answer{.body = stale, .ranges = true}}},
                  {"b", {{200, MEASURING}}}});
    const std::size_t before = mirrorRanges("a").size();

    const std::vector<std::string> steps = runPass().steps;
    ASSERT_GE(steps.size(), 3u);
    EXPECT_TRUE(steps[2].starts_with("failed a: mismatch, again")) << steps[2];
    EXPECT_EQ(steps, passSteps({"updating a", steps[2], "updating b", "placed b", "updating a",
                                "placed a"}));
    EXPECT_EQ(readFile("a"), CONTENT);
    EXPECT_EQ(first.asked("a"), 2);
    const std::vector<std::string> ranges = mirrorRanges("a");
    ASSERT_EQ(ranges.size(), before + 1) << "the second attempt kept to the first source";
    EXPECT_TRUE(ranges.back().starts_with("bytes=") && ranges.back() != "bytes=0-")
        << ranges.back();
  }
}

// A download kept from an earlier start, its line with a size and SHA-256, while its first source
// is down now: it continues on the mirror from the kept bytes, whether the first source is passed
// over for the manifest already or only for the file itself.
TEST_F(MirrorFailover, AKeptCheckedDownloadContinuesOnTheMirror) {
  const std::string line = fileLine("a", CONTENT);
  const std::string firstSource = settings.updateUrl;
  for (const bool manifestThere : {false, true}) {
    SCOPED_TRACE(manifestThere ? "ManifestFromTheFirst" : "FirstRefuses");
    // Without the mirror, the first source breaks the download off after 1000 bytes, twice.
    settings.updateUrl = firstSource;
    settings.mirrors.clear();
    serve({{"version.dat", {{200, line}}},
           {"a",
            {Answer{.body = CONTENT, .dropAfter = 1000},
             Answer{.body = CONTENT, .ranges = true, .dropAfter = 0}}}});
    updatertest::Recorder recorder;
    EXPECT_THROW(pass(recorder), pullkit::FetchError);
    ASSERT_EQ(testsupport::keptDownloadsIn(".").size(), 1u);

    settings.mirrors = {mirror.base()};
    if (manifestThere) {
      serve({{"version.dat", {{200, line}}}, {"a", {{503, "busy"}}}});
    } else {
      settings.updateUrl = refusingBase();
    }
    mirror.serve(
        {{"version.dat", {{200, line}}}, {"a", {Answer{.body = CONTENT, .ranges = true}}}});
    const std::size_t before = mirrorRanges("a").size();
    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("a"), CONTENT);
    const std::vector<std::string> ranges = mirrorRanges("a");
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), "bytes=1000-");
    std::filesystem::remove("a");
  }
}

// The first source falls silent in the middle of the manifest: the mirror's manifest is taken
// whole, never the first one's start with the mirror's end.
TEST_F(MirrorFailover, TheManifestComesWholeFromOneSource) {
  const std::string b = "bravo\n", c = "charlie\n";
  // Lines of the same length, so that the first's start and the mirror's end would make a list.
  const std::string firstManifest = "b," + md5Of(b) + "\n" + "d," + md5Of(b) + "\n";
  const std::string mirrorManifest = "c," + md5Of(c) + "\n" + "e," + md5Of(c) + "\n";
  serve({{"version.dat", {Answer{.body = firstManifest, .pace = 1s}}},
         {"b", {{200, b}}},
         {"d", {{200, b}}}});
  mirror.serve({{"version.dat", {Answer{.body = mirrorManifest, .ranges = true}}},
                {"c", {{200, c}}},
                {"e", {{200, c}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating c", "placed c", "updating e", "placed e"}));
  EXPECT_EQ(readFile("version.dat"), mirrorManifest);
  EXPECT_EQ(mirrorRanges("version.dat"), std::vector<std::string>{""});
}

// The first source sends the manifest fast at first and then crawls, before anything has measured
// the mirror: the manifest starts over on the mirror and is taken whole from there.
TEST_F(MirrorFailover, ACrawlingManifestStartsOverOnTheMirror) {
  settings.limits.transport.slowSourceAfter = 500ms;
  const std::string b = "bravo\n", c = "charlie\n";
  // Blank lines make the manifests large enough to crawl; same length, so that the first's start
  // and the mirror's end would make a list.
  const std::string blank(30'000, '\n');
  const std::string firstManifest = "b," + md5Of(b) + "\n" + blank;
  const std::string mirrorManifest = "c," + md5Of(c) + "\n" + blank;
  FaultSource first({{"version.dat", FaultReply::crawl(firstManifest, 20'000, 2'000)},
                     {"b", FaultReply::answer(200, b)}});
  settings.updateUrl = first.base();
  mirror.serve(
      {{"version.dat", {Answer{.body = mirrorManifest, .ranges = true}}}, {"c", {{200, c}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating c", "placed c"}));
  EXPECT_EQ(readFile("version.dat"), mirrorManifest);
  EXPECT_EQ(mirrorRanges("version.dat"), std::vector<std::string>{""});
  EXPECT_EQ(first.asked("version.dat"), 1);
}

// Without a mirror, a download that falls silent continues on its own source where it stopped,
// instead of waiting for its deadline.
TEST_F(MirrorFailover, WithoutAMirrorASilentDownloadContinuesOnItsSource) {
  settings.mirrors.clear();
  const std::string line = "a," + md5Of(CONTENT) + "\n";
  serve({{"version.dat", {{200, line}}},
         {"a", {Answer{.body = CONTENT, .pace = 1s}, Answer{.body = CONTENT, .ranges = true}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), CONTENT);
  std::vector<std::string> ranges;
  for (const Seen& s : seen()) {
    if (s.target == "/downloads/a") ranges.push_back(s.range);
  }
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"", "bytes=" + std::to_string(CONTENT.size() / 10) + "-"}));
}

// Every source down: the pass fails with the last source's failure.
TEST_F(MirrorFailover, EverySourceDeadFailsWithTheLastFailure) {
  settings.updateUrl = refusingBase();
  settings.mirrors = {refusingBase()};
  try {
    runPass();
    FAIL() << "the pass ended";
  } catch (const pullkit::FetchError& error) {
    EXPECT_EQ(error.failure(), pullkit::FetchFailure::Connect);
    EXPECT_EQ(error.where(), settings.mirrors.front() + "version.dat");
  }
}

}  // namespace
