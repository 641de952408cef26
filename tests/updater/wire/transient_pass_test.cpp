// The pass over an update server whose connections fail now and then before an answer: the same
// steps and files as a pass without the faults, or, when a file never comes, the same end as
// before the faults were tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pullkit/pullkit.h"
#include "settings/settings.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/updatefiles.h"

namespace {

using testsupport::FaultReply;
using testsupport::FaultServer;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::writeFile;

const std::map<std::string, std::string> FILES = {
    {"a.pak", "alpha\n"}, {"b.pak", "bravo\n"}, {"c.pak", "charlie\n"}, {"d.pak", "delta\n"}};

struct BlipCase {
  const char* label;
  // What the first requests for a name get; every later one is answered.
  std::map<std::string, std::vector<FaultReply::Kind>> faults;
  int refused;    // connects refused before any request
  bool recovers;  // whether every file comes in the end
};

void PrintTo(const BlipCase& c, std::ostream* os) { *os << c.label; }

class TransientPass : public testsupport::InTempDir,
                      public ::testing::WithParamInterface<BlipCase> {};

TEST_P(TransientPass, EndsAsWithoutTheFaults) {
  const BlipCase& c = GetParam();
  std::string manifest;
  for (const auto& [name, bytes] : FILES) manifest += name + "," + md5Of(bytes) + "\n";
  std::mutex mutex;
  std::map<std::string, std::size_t> asked;
  FaultServer server(FaultServer::Protocol::Http1, [&](int, const std::string& target) {
    const std::string name = target.substr(target.rfind('/') + 1);
    std::lock_guard lock(mutex);
    const std::size_t n = asked[name]++;
    const auto faults = c.faults.find(name);
    if (faults != c.faults.end() && n < faults->second.size()) {
      return FaultReply::fault(faults->second[n]);
    }
    return FaultReply::answer(200, name == "version.dat" ? manifest : FILES.at(name));
  });
  testsupport::refuseConnections(server.port(), c.refused);
  settings::Settings settings = testsupport::testSettings();
  settings.updateUrl = server.url("/downloads/");
  settings.limits.transport.retryPause = std::chrono::milliseconds(10);
  for (const auto& [name, bytes] : FILES) writeFile(name, "old " + bytes);

  updatertest::Recorder recorder;
  std::vector<std::string> steps;
  for (const auto& [name, bytes] : FILES)
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  if (c.recovers) {
    EXPECT_EQ(updater::updatefiles(settings, recorder), updater::PassEnd::Done);
    EXPECT_EQ(recorder.steps(), updatertest::passSteps(steps));
    for (const auto& [name, bytes] : FILES) EXPECT_EQ(readFile(name), bytes) << name;
  } else {
    // Every fault here is on c.pak: the files before it placed, it and those after it not.
    EXPECT_THROW(updater::updatefiles(settings, recorder), pullkit::FetchError);
    EXPECT_EQ(recorder.steps(),
              updatertest::startedSteps({"updating a.pak", "placed a.pak", "updating b.pak",
                                         "placed b.pak", "updating c.pak"}));
    EXPECT_EQ(readFile("c.pak"), "old " + FILES.at("c.pak"));
    // Its last download was tried that many times (one ahead of the line may have gone before).
    std::lock_guard lock(mutex);
    EXPECT_GE(asked["c.pak"], static_cast<std::size_t>(settings.limits.transport.tries));
  }
  testsupport::refuseConnections(0, 0);
}

const auto RESET = FaultReply::Reset, CLOSE = FaultReply::Close;

INSTANTIATE_TEST_SUITE_P(
    Table, TransientPass,
    ::testing::Values(BlipCase{"ManifestResetOnce", {{"version.dat", {RESET}}}, 0, true},
                      BlipCase{"FileResetOnce", {{"c.pak", {RESET}}}, 0, true},
                      BlipCase{"FileResetTwice", {{"c.pak", {RESET, RESET}}}, 0, true},
                      BlipCase{"FilesClosedWithoutAnAnswer",
                               {{"a.pak", {CLOSE}}, {"d.pak", {CLOSE, RESET}}},
                               0,
                               true},
                      BlipCase{"RefusedThenAccepted", {}, 1, true},
                      BlipCase{"FileNeverComes", {{"c.pak", std::vector(20, RESET)}}, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
