// The stop requested at any moment of the pass: nothing more placed, the downloads under way
// kept; and a kill loses little of what arrived.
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

// Whether a kept download holds bytes.
bool keptDownloadHoldsBytes(std::size_t downloads = 1) {
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  return static_cast<std::size_t>(std::ranges::count_if(
             kept, [](const std::string& name) { return fs::file_size(name) > 0; })) >= downloads;
}

bool lastStepIs(const std::vector<std::string>& steps, const std::string& step) {
  return !steps.empty() && steps.back() == step;
}

// The stop requested at a moment of the pass (a close of the registry window): the wait under
// way ends, and what arrived of every download under way is kept.
struct AbandonCase {
  const char* label;
  Files local;         // the working directory before the pass
  std::string sparse;  // when named, also a local file of 1 GiB of zeros that holds no data
  Served served;
  // The stop is requested from the moment this holds of the steps told so far.
  std::function<bool(const std::vector<std::string>& steps)> armed;
  std::vector<std::string> steps;  // what the pass tells after "checking" before it stops
  Files after;                     // every file afterwards but the sparse one and kept downloads
  std::size_t keptDownloads = 0;   // downloads kept for the next pass
};

void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.label; }

std::vector<AbandonCase> abandonCases() {
  const std::string A = "content of a\n", OLD = "old content\n";
  const std::string NEW_LAUNCHER = "the new launcher";
  // An answer that goes on long after the stop.
  const Answer endless{
      200, std::string(std::size_t{64} << 10, 'e'), false, {}, std::size_t{1} << 16};
  const std::string aManifest = "a," + md5Of(A) + "\n";
  const std::string bigManifest = "big," + md5Of(A) + "\n";
  const std::string launcherManifest = "brannix.exe," + md5Of(NEW_LAUNCHER) + "\n";
  // A patch whose pieces come half a second apart.
  const Answer slowPatch{.status = 200,
                         .body = std::string(std::size_t{64} << 10, 'p'),
                         .pace = std::chrono::milliseconds(500)};
  const std::string patchedManifest =
      "a," + md5Of(A) + ",size=" + std::to_string(A.size()) +
      ",sha256=" + testsupport::sha256Of(A) +
      updater::formatPatchField(md5Of(OLD), slowPatch.body.size(), std::string(64, '0')) + "\n";
  return {
      {"WhileAListedFileDownloads",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, aManifest}}}, {"a", {endless}}},
       // Closing the program keeps what arrived, for the next pass.
       [](const std::vector<std::string>& steps) {
         return lastStepIs(steps, "updating a") && keptDownloadHoldsBytes();
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", aManifest}},
       1},
      // Each download under way keeps what arrived, those ahead of the queue too.
      {"WhileSeveralDownloadsRun",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, aManifest + "b," + md5Of(A) + "\nc," + md5Of(A) + "\n"}}},
        {"a", {endless}},
        {"b", {endless}},
        {"c", {endless}}},
       [](const std::vector<std::string>& steps) {
         return lastStepIs(steps, "updating a") && keptDownloadHoldsBytes(3);
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", aManifest + "b," + md5Of(A) + "\nc," + md5Of(A) + "\n"}},
       3},
      {"WhileTheDigestOfALocalFileIsAwaited",
       {},
       "big",
       {{"version.dat", {{200, bigManifest}}}, {"big", {{200, A}}}},
       [](const std::vector<std::string>&) { return fs::exists("version.dat"); },
       {},
       {{"version.dat", bigManifest}}},
      // A patch's download is no kept download: the local file stays as it was.
      {"WhileAPatchDownloads",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, patchedManifest}}},
        {updater::patchName(md5Of(A), md5Of(OLD)), {slowPatch}}},
       [](const std::vector<std::string>& steps) {
         return lastStepIs(steps, "updating a") && testsupport::temporariesIn(".").size() == 1;
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", patchedManifest}}},
      {"WhileThePatchScriptDownloadsAfterTheNewLauncher",
       {{"brannix.exe", "the old launcher"}},
       "",
       {{"version.dat", {{200, launcherManifest}}},
        {"brannix.exe", {{200, NEW_LAUNCHER}}},
        {"patch.bat", {endless}}},
       // Both downloads have their temporaries: the launcher's is complete.
       [](const std::vector<std::string>&) { return testsupport::temporariesIn(".").size() == 2; },
       {outOfDateStep()},
       {{"brannix.exe", "the old launcher"}, {"version.dat", launcherManifest}}},
  };
}

class AbandonedPass : public UpdatePass, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedPass, StopsWhereItIsWithNothingPlacedAndOnlyTheDownloadUnderWayKept) {
  const AbandonCase& c = GetParam();
  for (const auto& [name, content] : c.local) writeFile(name, content);
  if (!c.sparse.empty()) {
    writeFile(c.sparse, "");
    fs::resize_file(c.sparse, std::uintmax_t{1} << 30);
  }
  serve(c.served);
  updatertest::Recorder recorder;
  {
    const StopWhen closed([&] { return c.armed(recorder.steps()); });
    EXPECT_EQ(pass(recorder, {}, closed.token()), updater::PassEnd::Stopped);
  }

  EXPECT_EQ(recorder.steps(), startedSteps(c.steps));
  std::set<std::string> expectedNames;
  for (const auto& [name, content] : c.after) {
    expectedNames.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  if (!c.sparse.empty()) expectedNames.insert(c.sparse);
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  EXPECT_EQ(kept.size(), c.keptDownloads);
  expectedNames.insert(kept.begin(), kept.end());
  EXPECT_EQ(filesHere(), expectedNames);
}

INSTANTIATE_TEST_SUITE_P(StopRequested, AbandonedPass, ::testing::ValuesIn(abandonCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A kill loses little of a download under way: what arrives reaches its kept temporary in
// pieces, not only when the download ends.
TEST_F(UpdatePass, AKilledDownloadLosesAtMostAPieceOfWhatArrived) {
  constexpr std::size_t PIECE = std::size_t{900} << 10;
  constexpr std::size_t MOST_LOST = std::size_t{256} << 10;
  const std::string content(10 * PIECE, 'k');
  // The first piece at once, then a stall.
  serve({{"version.dat", {{200, "a," + md5Of(content) + "\n"}}},
         {"a", {{.body = content, .pace = std::chrono::seconds(3)}}}});
  const auto start = std::chrono::steady_clock::now();
  std::uintmax_t onDisk = 0;
  {
    const StopWhen stopped([&] {
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) return false;
      // What a kill now would leave.
      for (const std::string& kept : testsupport::keptDownloadsIn(".")) {
        onDisk = fs::file_size(kept);
      }
      return true;
    });
    std::ostringstream out;
    EXPECT_EQ(pass(out, {}, stopped.token()), updater::PassEnd::Stopped);
  }
  EXPECT_GE(onDisk + MOST_LOST, PIECE);
}

}  // namespace
