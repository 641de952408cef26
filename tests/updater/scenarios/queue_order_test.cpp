// The pass tells and requests in the queue's order, however many digest workers and downloads
// run ahead.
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

struct MixedQueue {
  std::string manifest;
  Served served;
  Files local;
  std::vector<std::string> steps;
  std::vector<std::string> requests;
  Files after;
};

MixedQueue mixedQueue() {
  MixedQueue q;
  std::vector<std::string> retriedSteps, retriedRequests;
  const auto listed = [&q](const std::string& name, const std::string& content) {
    q.manifest += name + "," + md5Of(content) + ",extra\n";
  };
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // Current; every fourth one larger than the narrowest window's bytes.
    const std::string current = i % 4 == 0 ? std::string(150000 + i, 'c') : "current " + n;
    q.local["current-" + n] = q.after["current-" + n] = current;
    listed("current-" + n, current);
    // Stale, listed again right behind and under another name further on.
    const std::string stale = "stale " + n;
    q.local["stale-" + n] = "old " + n;
    q.served["stale-" + n] = {{200, stale}};
    q.after["stale-" + n] = stale;
    listed("stale-" + n, stale);
    listed("stale-" + n, stale);
    q.steps.insert(q.steps.end(), {"updating stale-" + n, "placed stale-" + n});
    q.requests.push_back("/downloads/stale-" + n);
    // Missing.
    q.served["missing-" + n] = {{200, "missing " + n}};
    q.after["missing-" + n] = "missing " + n;
    listed("missing-" + n, "missing " + n);
    q.steps.insert(q.steps.end(), {"updating missing-" + n, "placed missing-" + n});
    q.requests.push_back("/downloads/missing-" + n);
    listed("./stale-" + n, stale);
    if (i % 5 == 0) {
      // Damaged at first: queued again, and right after it the file is current under that name.
      const std::string good = "good " + n;
      q.served["retried-" + n] = {{200, "damaged " + n}, {200, good}};
      q.after["retried-" + n] = good;
      listed("retried-" + n, good);
      q.steps.insert(q.steps.end(),
                     {"updating retried-" + n, "failed retried-" + n + ": mismatch, again" +
                                                   md5Report(md5Of("damaged " + n), md5Of(good))});
      q.requests.push_back("/downloads/retried-" + n);
      retriedSteps.insert(retriedSteps.end(), {"updating retried-" + n, "placed retried-" + n});
      retriedRequests.push_back("/downloads/retried-" + n);
    }
    if (i % 7 == 0) q.manifest += "a line without a digest " + n + "\n../outside-" + n + ",x\n";
  }
  q.steps.insert(q.steps.end(), retriedSteps.begin(), retriedSteps.end());
  q.requests.insert(q.requests.end(), retriedRequests.begin(), retriedRequests.end());
  q.served["version.dat"] = {{200, q.manifest}};
  q.after["version.dat"] = q.manifest;
  return q;
}

class MixedQueueRun : public UpdatePass, public ::testing::WithParamInterface<PassShape> {};

// Steps, files and requests are those of a pass that handles each line at its step. Downloads
// ahead of the queue run several at once, so their requests may arrive in another order, each
// still made once; one transfer at a time makes them in the queue's order.
TEST_P(MixedQueueRun, TellsAndRequestsInQueueOrderWhateverTheWorkers) {
  const MixedQueue q = mixedQueue();
  for (const auto& [name, content] : q.local) writeFile(name, content);
  serve(q.served);

  EXPECT_EQ(runPass(GetParam().options).steps, passSteps(q.steps));
  std::vector<std::string> expectedRequests = {"/downloads/version.dat"};
  expectedRequests.insert(expectedRequests.end(), q.requests.begin(), q.requests.end());
  std::vector<std::string> made = requests();
  if (GetParam().options.transfers == 1) {
    EXPECT_EQ(made, expectedRequests);
  } else {
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), expectedRequests.front());
    std::ranges::sort(made);
    std::ranges::sort(expectedRequests);
    EXPECT_EQ(made, expectedRequests);
  }
  std::set<std::string> names;
  for (const auto& [name, content] : q.after) {
    names.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  EXPECT_EQ(filesHere(), names);
}

INSTANTIATE_TEST_SUITE_P(
    Workers, MixedQueueRun,
    ::testing::Values(PassShape{"OneWorker", {1, {}}}, PassShape{"TwoWorkers", {2, {}}},
                      PassShape{"FourWorkersNarrowWindow", {4, {3, 65536}}},
                      PassShape{"ThreeWorkersOneNameAhead", {3, {1, std::uint64_t{1} << 30}}},
                      PassShape{"OneTransferAtATime", {2, {}, 1}},
                      PassShape{"TwoTransfersFewBytesAhead", {2, {}, 2, 16}}),
    [](const auto& info) { return std::string(info.param.label); });

// Whether the pass told `step` last.

}  // namespace
