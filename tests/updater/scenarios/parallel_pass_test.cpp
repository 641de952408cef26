// The update pass's downloads over one session: many at once ahead of the queue, what ends the
// pass early, and downloads kept for the next pass.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pullkit/pullkit.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/updatefiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::Files;
using updatertest::filesHere;
using updatertest::md5Report;
using updatertest::PassShape;
using updatertest::passSteps;
using updatertest::Seen;
using updatertest::Served;
using updatertest::startedSteps;

const std::string OLD = "old content\n";

// Distinct bytes for each file, so that one in the wrong place shows.
std::string contentOf(const std::string& name, std::size_t size) {
  std::string bytes = name + ":";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>('a' + (i * 11) % 26);
  return bytes.substr(0, size);
}

std::string fileName(int n) { return "f" + std::to_string(100 + n).substr(1); }

// The pass against a server that keeps its connections, as the usual ones do.
class ParallelPass : public updatertest::UpdatePass {
 protected:
  ParallelPass() { requestsPerConnection = 1000; }

  // The requests for /downloads/NAME made from the `since`-th request on, by their "Range"
  // header ("" for none).
  std::vector<std::string> rangesAsked(const std::string& name, std::size_t since = 0) {
    const std::vector<Seen> all = seen();
    std::vector<std::string> ranges;
    for (std::size_t i = since; i < all.size(); ++i) {
      if (all[i].target == "/downloads/" + name) ranges.push_back(all[i].range);
    }
    return ranges;
  }

  // The kept downloads here, by the file each is for: each must hold the start of one of the
  // `contents`, which begin with their names.
  std::map<std::string, std::uint64_t> keptFor(const Files& contents) {
    std::map<std::string, std::uint64_t> held;
    const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
    EXPECT_EQ(testsupport::temporariesIn("."), kept) << "only kept downloads stay";
    for (const std::string& name : kept) {
      const std::string bytes = readFile(name);
      const auto owner = std::ranges::find_if(contents, [&](const auto& file) {
        return bytes.size() >= file.first.size() && file.second.starts_with(bytes);
      });
      if (owner == contents.end()) {
        ADD_FAILURE() << name << " holds no start of a listed file";
        continue;
      }
      held[owner->first] = bytes.size();
    }
    return held;
  }

  // Runs the next pass over `manifest` with every file of `contents` served with ranges, and
  // expects it to continue each kept download where it stopped and to place every file.
  void expectKeptContinued(const std::string& manifest, const Files& contents,
                           const std::map<std::string, std::uint64_t>& held) {
    Served served{{"version.dat", {{200, manifest}}}};
    for (const auto& [name, content] : contents) served[name] = {{.body = content, .ranges = true}};
    const std::size_t since = seen().size();
    serve(served);
    updatertest::Recorder recorder;
    pass(recorder);
    for (const auto& [name, bytes] : held) {
      EXPECT_EQ(rangesAsked(name, since),
                std::vector<std::string>{"bytes=" + std::to_string(bytes) + "-"})
          << name;
      EXPECT_TRUE(readFile(name) == contents.at(name)) << name;
    }
    EXPECT_EQ(testsupport::temporariesIn("."), std::vector<std::string>{});
  }

  // Expects the working directory to hold exactly `files` (besides `also`), with their contents.
  void expectFiles(const Files& files, const std::vector<std::string>& also = {}) {
    std::set<std::string> names(also.begin(), also.end());
    for (const auto& [name, content] : files) {
      names.insert(name);
      EXPECT_TRUE(readFile(name) == content) << "file: " << name;
    }
    EXPECT_EQ(filesHere(), names);
  }
};

// A hundred listed files, every other one stale and the rest missing.
struct ManyFiles {
  Served served;
  Files after;                      // every file afterwards
  std::vector<std::string> steps;   // what the pass tells of them
  std::vector<std::string> wanted;  // the requests it makes, in order
};

ManyFiles manyFiles() {
  ManyFiles m;
  std::string manifest;
  m.wanted.push_back("/downloads/version.dat");
  for (int n = 0; n < 100; ++n) {
    const std::string name = fileName(n);
    const std::string content = contentOf(name, 100 + 37 * static_cast<std::size_t>(n));
    if (n % 2 == 0) writeFile(name, OLD);
    manifest += name + "," + md5Of(content) + "\n";
    m.served[name] = {{200, content}};
    m.after[name] = content;
    m.steps.insert(m.steps.end(), {"updating " + name, "placed " + name});
    m.wanted.push_back("/downloads/" + name);
  }
  m.served["version.dat"] = {{200, manifest}};
  m.after["version.dat"] = manifest;
  return m;
}

class ManyFilesPass : public ParallelPass, public ::testing::WithParamInterface<PassShape> {};

TEST_P(ManyFilesPass, ArePlacedInQueueOrderEachRequestedOnce) {
  const ManyFiles m = manyFiles();
  serve(m.served);

  EXPECT_EQ(runPass(GetParam().options).steps, passSteps(m.steps));
  expectFiles(m.after);
  std::vector<std::string> made = requests();
  std::vector<std::string> wanted = m.wanted;
  if (GetParam().options.transfers != 1) {  // requests ahead of the queue come in any order
    std::ranges::sort(made);
    std::ranges::sort(wanted);
  }
  EXPECT_EQ(made, wanted);
}

INSTANTIATE_TEST_SUITE_P(Transfers, ManyFilesPass,
                         ::testing::Values(PassShape{"EightAtOnce", {}},
                                           PassShape{"OneAtATime", {0, {}, 1}}),
                         [](const auto& info) { return std::string(info.param.label); });

// The same over loopback, for what the connections do.
class ParallelLoopback : public ParallelPass {
 protected:
  ParallelLoopback() { overLoopback = true; }
};

TEST_F(ParallelLoopback, ManyFilesGoOverNoMoreConnectionsThanTheSessionKeeps) {
  const ManyFiles m = manyFiles();
  serve(m.served);

  EXPECT_EQ(runPass().steps, passSteps(m.steps));
  std::set<int> ports;
  for (const Seen& s : seen()) ports.insert(s.port);
  EXPECT_LE(ports.size(), 8u);
}

// Downloads ahead that have been received wait for their lines without holding a connection:
// while the first line's download crawls, every file after it is fetched, not only as many as
// there are connections.
TEST_F(ParallelLoopback, ReceivedDownloadsAheadLeaveTheirConnectionsToTheNextFiles) {
  using namespace std::chrono_literals;
  constexpr int FILES = 20;
  const std::string slow = contentOf("slow", 1000);
  Served served{{"slow", {Answer{.body = slow, .pace = 300ms}}}};
  std::string manifest = "slow," + md5Of(slow) + "\n";
  std::vector<std::string> steps{"updating slow", "placed slow"};
  for (int n = 0; n < FILES; ++n) {
    const std::string name = fileName(n);
    const std::string content = contentOf(name, 400 * 1024);  // not small
    manifest += name + "," + md5Of(content) + ",size=" + std::to_string(content.size()) + "\n";
    served[name] = {{200, content}};
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  }
  served["version.dat"] = {{200, manifest}};
  serve(served);

  EXPECT_EQ(runPass().steps, passSteps(steps));
  // The slow answer takes three seconds; the others, a few milliseconds each.
  std::optional<std::chrono::steady_clock::time_point> slowAsked;
  int askedMeanwhile = 0;
  for (const Seen& s : seen()) {
    if (s.target == "/downloads/slow") slowAsked = s.at;
    if (slowAsked && s.target != "/downloads/slow" && s.at < *slowAsked + 2s) ++askedMeanwhile;
  }
  EXPECT_EQ(askedMeanwhile, FILES);
}

// Ten stale files, the line `middle`, then ten stale and ten missing files whose downloads start
// ahead of it; some of them are still under way when the pass reaches the middle line.
struct Around {
  std::string manifest;
  Served served;
  Files before;  // the files of the lines ahead of the middle line, once they are handled
  Files behind;  // the files of the lines behind it, as they are before the pass
  Files fresh;   // the files of the lines behind it, as the server has them
  std::vector<std::string> steps;  // what the pass tells of the lines ahead
};

Around around(const std::string& middle) {
  Around a;
  for (int n = 0; n < 30; ++n) {
    const std::string name = fileName(n);
    const std::string content = contentOf(name, 3000);
    if (n < 20) writeFile(name, OLD);
    Answer answer{200, content};
    if (n >= 10 && n % 3 == 0) answer.delay = std::chrono::milliseconds(200);
    a.served[name] = {answer};
    a.manifest += name + "," + md5Of(content) + "\n";
    if (n < 10) {
      a.before[name] = content;
      a.steps.insert(a.steps.end(), {"updating " + name, "placed " + name});
    } else {
      if (n < 20) a.behind[name] = OLD;
      a.fresh[name] = content;
    }
    if (n == 9) a.manifest += middle;
  }
  a.served["version.dat"] = {{200, a.manifest}};
  return a;
}

TEST_F(ParallelPass, HandOffInTheMiddleLeavesTheLinesBehindItAndKeepsTheirDownloads) {
  const std::string launcher = "the new launcher";
  writeFile("brannix.exe", "the running launcher");
  Around a = around("brannix.exe," + md5Of(launcher) + "\n");
  a.served["brannix.exe"] = {{200, launcher}};
  a.served["patch.bat"] = {{200, "copy patch.bin brannix.exe\r\n"}};
  serve(a.served);

  updatertest::Recorder recorder;
  EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);

  std::vector<std::string> steps = startedSteps(a.steps);
  steps.push_back(updatertest::outOfDateStep());
  EXPECT_EQ(recorder.steps(), steps);
  Files files = a.before;
  files.insert(a.behind.begin(), a.behind.end());
  files["version.dat"] = a.manifest;
  files["brannix.exe"] = "the running launcher";
  files["patch.bin"] = launcher;
  files["patch.bat"] = "copy patch.bin brannix.exe\r\n";
  const std::map<std::string, std::uint64_t> held = keptFor(a.fresh);
  EXPECT_FALSE(held.empty()) << "the downloads ahead were thrown away";
  std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  expectFiles(files, kept);

  // The new launcher's pass goes on where each download stopped.
  writeFile("brannix.exe", launcher);
  expectKeptContinued(a.manifest, a.fresh, held);
}

TEST_F(ParallelPass, FailureInTheMiddlePlacesNothingBehindItAndKeepsEveryDownload) {
  const std::string broken = contentOf("broken", 5000);
  writeFile("broken", OLD);
  Around a = around("broken," + md5Of(broken) + "\n");
  // A thousand bytes, then a range that brings none: no try can add any.
  a.served["broken"] = {Answer{.body = broken, .dropAfter = 1000},
                        Answer{.body = broken, .ranges = true, .dropAfter = 0}};
  serve(a.served);

  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "the pass returned";
  } catch (const pullkit::FetchError& error) {
    EXPECT_EQ(error.failure(), pullkit::FetchFailure::ConnectionLost) << error.what();
  }

  std::vector<std::string> steps = startedSteps(a.steps);
  steps.push_back("updating broken");
  EXPECT_EQ(recorder.steps(), steps);
  EXPECT_EQ(rangesAsked("broken"), (std::vector<std::string>{"", "bytes=1000-"}));
  Files contents = a.fresh;
  contents["broken"] = broken;
  const std::map<std::string, std::uint64_t> held = keptFor(contents);
  EXPECT_EQ(held.count("broken"), 1u);
  EXPECT_GT(held.size(), 1u) << "the downloads ahead were thrown away";
  Files files = a.before;
  files.insert(a.behind.begin(), a.behind.end());
  files["version.dat"] = a.manifest;
  files["broken"] = OLD;
  expectFiles(files, testsupport::keptDownloadsIn("."));

  expectKeptContinued(a.manifest, contents, held);
}

class KeptDownloads : public ParallelPass {
 protected:
  // Runs a pass that fails on the only line of `manifest`, "a", with the first 1000 bytes of
  // `content` kept; returns the kept download's name.
  std::string interruptedPass(const std::string& manifest, const std::string& content) {
    serve({{"version.dat", {{200, manifest}}},
           {"a",
            {Answer{.body = content, .dropAfter = 1000},
             Answer{.body = content, .ranges = true, .dropAfter = 0}}}});
    updatertest::Recorder recorder;
    EXPECT_THROW(pass(recorder), pullkit::FetchError);
    const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
    if (kept.size() != 1) {
      ADD_FAILURE() << kept.size() << " kept downloads";
      return {};
    }
    EXPECT_TRUE(readFile(kept.front()) == content.substr(0, 1000));
    EXPECT_EQ(readFile("a"), OLD);
    return kept.front();
  }
};

const std::string CONTENT = contentOf("a", 5000);
const std::string PLAIN_LINE = "a," + md5Of(CONTENT) + "\n";
const std::string CHECKED_LINE =
    "a," + md5Of(CONTENT) + ",size=5000,sha256=" + sha256Of(CONTENT) + "\n";

struct KeptCase {
  const char* label;
  std::string line;
  std::optional<std::string> kept;  // what the kept download holds at the next start; none: as left
  std::vector<Answer> answers;      // for "a" in the next pass
  std::vector<std::string> ranges;  // its requests for "a", by their "Range"
  std::vector<std::string> steps;   // what it tells
  std::string after;                // "a" afterwards
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.label; }

std::vector<KeptCase> keptCases() {
  const Answer ranged{.body = CONTENT, .ranges = true};
  const Answer whole{200, CONTENT};
  const Answer missing{404, "gone"};
  const std::string bad = std::string(1000, 'x') + CONTENT.substr(1000);
  const std::string badWhole(5000, 'x');
  const std::vector<std::string> ok{"updating a", "placed a"};
  const auto plainMismatch = [](const std::string& got) {
    return std::vector<std::string>{
        "updating a", "failed a: mismatch, again" + md5Report(md5Of(got), md5Of(CONTENT))};
  };
  const auto checkedMismatch = [](const std::string& got) {
    return std::vector<std::string>{
        "updating a", "failed a: mismatch, again" + md5Report(md5Of(got), md5Of(CONTENT)) +
                          updatertest::sha256Report(sha256Of(got), sha256Of(CONTENT)) +
                          updatertest::keptReport(got.size())};
  };
  const auto then = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> givenUp{"updating a", "failed a: answered 404, again",
                                         "updating a", "failed a: answered 404, given up after 3"};
  return {
      {"PlainLineContinued", PLAIN_LINE, std::nullopt, {ranged}, {"bytes=1000-"}, ok, CONTENT},
      {"CheckedLineContinued", CHECKED_LINE, std::nullopt, {ranged}, {"bytes=1000-"}, ok, CONTENT},
      {"WholeFileKept", CHECKED_LINE, CONTENT, {ranged}, {"bytes=5000-"}, ok, CONTENT},
      {"LongerThanTheListedSizeStartsOver",
       CHECKED_LINE,
       CONTENT + "more",
       {ranged},
       {""},
       ok,
       CONTENT},
      {"CorruptPlainThenFresh",
       PLAIN_LINE,
       bad.substr(0, 1000),
       {ranged, whole},
       {"bytes=1000-", ""},
       then(plainMismatch(bad), ok),
       CONTENT},
      {"CorruptCheckedThenFresh",
       CHECKED_LINE,
       bad.substr(0, 1000),
       {ranged, whole},
       {"bytes=1000-", ""},
       then(checkedMismatch(bad), ok),
       CONTENT},
      // The next attempts fail: whatever was placed would stay.
      {"CorruptPlainNeverPlaced",
       PLAIN_LINE,
       bad.substr(0, 1000),
       {ranged, missing},
       {"bytes=1000-", "", ""},
       then(plainMismatch(bad), givenUp),
       OLD},
      {"CorruptCheckedNeverPlaced",
       CHECKED_LINE,
       bad.substr(0, 1000),
       {ranged, missing},
       {"bytes=1000-", "", ""},
       then(checkedMismatch(bad), givenUp),
       OLD},
      {"CorruptWholePlainNeverPlaced",
       PLAIN_LINE,
       badWhole,
       {ranged, missing},
       {"bytes=5000-", "", ""},
       then(plainMismatch(badWhole), givenUp),
       OLD},
  };
}

class KeptAtTheNextPass : public KeptDownloads, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptAtTheNextPass, IsContinuedAndPlacedOnlyWhenItMatchesItsLine) {
  const KeptCase& c = GetParam();
  writeFile("a", OLD);
  const std::string kept = interruptedPass(c.line, CONTENT);
  ASSERT_FALSE(kept.empty());
  if (c.kept) writeFile(kept, *c.kept);
  const std::size_t since = seen().size();
  serve({{"a", c.answers}});

  EXPECT_EQ(runPass().steps, passSteps(c.steps));
  EXPECT_EQ(rangesAsked("a", since), c.ranges);
  expectFiles({{"a", c.after}, {"version.dat", c.line}});
}

INSTANTIATE_TEST_SUITE_P(Table, KeptAtTheNextPass, ::testing::ValuesIn(keptCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(KeptDownloads, OneOfALineThatChangedIsRemovedAndNeverContinued) {
  const std::string next = contentOf("a", 6000);
  const struct {
    const char* label;
    std::string local;  // "a" at the next pass
    std::vector<std::string> steps;
    std::vector<std::string> ranges;
  } cases[] = {
      {"Stale", OLD, {"updating a", "placed a"}, {""}},
      {"AlreadyCurrent", next, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : testsupport::temporariesIn(".")) fs::remove(name);
    writeFile("a", OLD);
    ASSERT_FALSE(interruptedPass(PLAIN_LINE, CONTENT).empty());
    writeFile("a", c.local);
    const std::size_t since = seen().size();
    const std::string manifest = "a," + md5Of(next) + "\n";
    serve({{"version.dat", {{200, manifest}}}, {"a", {Answer{.body = next, .ranges = true}}}});

    EXPECT_EQ(runPass().steps, passSteps(c.steps));
    EXPECT_EQ(rangesAsked("a", since), c.ranges);
    expectFiles({{"a", next}, {"version.dat", manifest}});
  }
}

// What stands under a kept download's name and is not one (a link to the player's own file, a
// folder, a file of another user) never blocks the update, and nothing is written through it.
TEST_F(KeptDownloads, SomethingElseUnderItsNameIsClearedAndTheFileFetchedAfresh) {
  static const std::string SERVERS = "0,My server,10.0.0.1,0,0,1\n";
  const struct {
    const char* label;
    std::function<bool(const std::string& kept)> plant;  // false: it cannot be made here
    std::vector<std::string> ranges;                     // the next pass's requests for "a"
  } cases[] = {
      {"HardLinkToThePlayersFile",
       [](const std::string& kept) {
         fs::remove(kept);
         fs::create_hard_link("customservers.ini", kept);
         return true;
       },
       {""}},
      {"LinkToThePlayersFile",
       [](const std::string& kept) {
         fs::remove(kept);
         fs::create_symlink("customservers.ini", kept);
         return true;
       },
       {""}},
      {"EmptyFolder",
       [](const std::string& kept) {
         fs::remove(kept);
         return fs::create_directory(kept);
       },
       {""}},
      // Cannot be cleared: left as it is, tried again at the next start.
      {"FolderWithAFile",
       [](const std::string& kept) {
         fs::remove(kept);
         fs::create_directory(kept);
         writeFile(kept + "/inside", SERVERS);
         return true;
       },
       {""}},
      {"FileOfAnotherUser",
       [](const std::string& kept) {
         return ::geteuid() == 0 && ::chown(kept.c_str(), 65534, 65534) == 0;
       },
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : testsupport::temporariesIn(".")) fs::remove_all(name);
    writeFile("customservers.ini", SERVERS);
    writeFile("a", OLD);
    const std::string kept = interruptedPass(CHECKED_LINE, CONTENT);
    ASSERT_FALSE(kept.empty());
    if (!c.plant(kept)) continue;
    const std::size_t since = seen().size();
    serve({{"a", {{.body = CONTENT, .ranges = true}}}});

    EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
    EXPECT_EQ(rangesAsked("a", since), c.ranges);
    EXPECT_TRUE(readFile("a") == CONTENT);
    EXPECT_EQ(readFile("customservers.ini"), SERVERS);
    const std::vector<std::string> left = testsupport::temporariesIn(".");
    if (fs::is_directory(kept)) {
      EXPECT_EQ(left, std::vector<std::string>{kept});
      EXPECT_EQ(readFile(kept + "/inside"), SERVERS);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

// A fresh install whose first file is large: the files behind it are asked for at once, not
// once the first has arrived.
TEST_F(ParallelPass, FreshInstallAsksForTheFilesBehindALargeFirstOneAtOnce) {
  constexpr auto SLOW = std::chrono::milliseconds(1500);
  std::string manifest;
  Served served;
  Files after;
  std::vector<std::string> steps;
  for (int n = 0; n < 4; ++n) {
    const std::string name = fileName(n);
    const std::string content = contentOf(name, 4096);
    manifest += name + "," + md5Of(content) + ",size=4096,sha256=" + sha256Of(content) + "\n";
    // The first file trickles in over SLOW.
    served[name] = {n == 0 ? Answer{.body = content, .pace = SLOW / 10} : Answer{200, content}};
    after[name] = content;
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  }
  served["version.dat"] = {{200, manifest}};
  after["version.dat"] = manifest;
  serve(served);

  const updatertest::Observed observed = runPass();
  EXPECT_EQ(observed.steps, passSteps(steps));
  expectFiles(after);
  // The files behind the first are told as part of the update, and under way with it.
  for (int n = 1; n < 4; ++n) {
    EXPECT_NE(std::find(observed.found.begin(), observed.found.end(), fileName(n)),
              observed.found.end())
        << fileName(n);
  }
  EXPECT_EQ(observed.mostAhead, 3u);
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const Seen& request : seen()) {
    if (request.target == "/downloads/" + fileName(0)) first = request.at;
  }
  ASSERT_TRUE(first);
  for (const Seen& request : seen()) {
    if (request.target == "/downloads/version.dat") continue;
    EXPECT_LT(request.at - *first, SLOW / 2) << request.target << " waited for the first file";
  }
}

// A download whose connection is lost is asked for again (here the server sends it whole), and the
// pass tells of the setback while it waits.
TEST_F(ParallelPass, ALostConnectionIsToldWhileTheDownloadGoesOn) {
  const std::string content = contentOf("a", 64 * 1024);
  const std::string manifest = "a," + md5Of(content) + ",size=" + std::to_string(content.size()) +
                               ",sha256=" + sha256Of(content) + "\n";
  serve({{"version.dat", {{200, manifest}}},
         {"a",
          {Answer{.body = content, .ranges = true, .dropAfter = 1000},
           Answer{.body = content, .pace = std::chrono::milliseconds(60)}}}});

  const updatertest::Observed observed = runPass();
  EXPECT_EQ(observed.steps, passSteps({"updating a", "placed a"}));
  expectFiles({{"a", content}, {"version.dat", manifest}});
  EXPECT_EQ(observed.mostSetbacks, 1);
}

}  // namespace
