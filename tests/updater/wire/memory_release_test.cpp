// The release held in memory answers a transfer as a pullkit::Session over a loopback server
// does: the same calls of the receiver, the same bytes held, the same setbacks, the same failure,
// the same ranges asked for. The pass's scenarios rely on it. (A range asked of an answer that
// does not grant it is left out: the loopback server's library then cuts the body to the range
// itself under a 200.)
#include "tests/support/memory_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pullkit/pullkit.h"
#include "pullkit/session.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"

namespace {

using updatertest::Answer;

// What a transfer told its receiver, and how it ended.
struct Told {
  std::vector<std::string> begins;  // "CODE@FROM" of every begin()
  std::string held;                 // the bytes held at the end
  int setbacks = 0;
  std::optional<pullkit::FetchFailure> failure;
  std::vector<std::string> ranges;  // the "Range" of every request, "" for none
};

bool operator==(const Told& a, const Told& b) {
  return a.begins == b.begins && a.held == b.held && a.setbacks == b.setbacks &&
         a.failure == b.failure && a.ranges == b.ranges;
}

void PrintTo(const Told& t, std::ostream* os) {
  *os << "begins " << testing::PrintToString(t.begins) << ", " << t.held.size() << " bytes held, "
      << t.setbacks << " setbacks, failure " << (t.failure ? static_cast<int>(*t.failure) : -1)
      << ", ranges " << testing::PrintToString(t.ranges);
}

class Holder final : public pullkit::Receiver {
 public:
  explicit Holder(Told& told) : m_told(told) {}
  bool begin(long finalCode, std::uint64_t from) override {
    m_told.begins.push_back(std::to_string(finalCode) + "@" + std::to_string(from));
    m_told.held.resize(from);
    return true;
  }
  bool write(std::string_view bytes) override {
    m_told.held.append(bytes);
    return true;
  }

 private:
  Told& m_told;
};

struct TransferCase {
  const char* label;
  std::vector<Answer> answers;  // of "f"
  std::uint64_t from = 0;
  std::optional<std::size_t> maxBytes = {};
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.label; }

// One transfer of "f" from `source` over `transfers`.
Told transfer(updatertest::ScriptedSource& source, pullkit::Transfers& transfers,
              const TransferCase& c) {
  source.serve({{"f", c.answers}, {"to", {{200, "redirected to"}}}});
  Told told;
  Holder holder(told);
  pullkit::Bounds bounds;
  bounds.maxBytes = c.maxBytes;
  bounds.transport.retryPause = std::chrono::milliseconds(10);
  bounds.deadline = std::chrono::seconds(20);
  const pullkit::Transfers::Id id = transfers.start(source.base() + "f", bounds, holder, c.from);
  // Looked at until it ends, so that its setbacks are read before the wait forgets it.
  while (!transfers.ended(id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  told.setbacks = transfers.setbacks(id);
  try {
    EXPECT_TRUE(transfers.waitFor(id, {}, std::chrono::seconds(1)));
  } catch (const pullkit::FetchError& error) {
    told.failure = error.failure();
  }
  for (const updatertest::Seen& s : source.seen()) told.ranges.push_back(s.range);
  // Where a body is cut at its bound depends on the pieces it comes in: never past it.
  if (told.failure == pullkit::FetchFailure::TooLarge && c.maxBytes) {
    EXPECT_LE(told.held.size(), *c.maxBytes);
    told.held = "cut within its bound";
  }
  return told;
}

const std::string BODY = testsupport::patterned(300'000, 3);

std::vector<TransferCase> transferCases() {
  return {
      {"Whole", {{200, BODY}}},
      {"Missing", {}},
      {"ErrorPage", {{503, "busy"}}},
      {"RangeGranted", {Answer{.body = BODY, .ranges = true}}, 1000},
      {"RangeAtTheEnd", {Answer{.body = BODY, .ranges = true}}, BODY.size()},
      {"RangeRefusedForAnotherLength",
       {Answer{.body = BODY, .refuseRangesAs = 5}, Answer{200, BODY}},
       1000},
      {"RangeRefusedTwice", {Answer{.body = BODY, .refuseRangesAs = 5}}, 1000},
      {"CutThenContinued",
       {Answer{.body = BODY.substr(0, 70'000), .cut = true}, Answer{.body = BODY, .ranges = true}}},
      {"DroppedThenContinued",
       {Answer{.body = BODY, .ranges = true, .dropAfter = 50'000},
        Answer{.body = BODY, .ranges = true}}},
      {"DroppedUntilTheResumesRunOut", {Answer{.body = BODY, .ranges = true, .dropAfter = 1000}}},
      {"Redirected", {Answer{.status = 302, .body = {}, .location = "to"}}},
      {"PastItsAnnouncedBound", {{200, BODY}}, 0, 100'000},
      {"PastItsBoundAsItComes", {Answer{.body = "0123456789", .repeat = 30'000}}, 0, 100'000},
      {"PastItsBoundFromTheRange", {Answer{.body = BODY, .ranges = true}}, 1000, 200'000},
      {"RepeatedWithoutALength", {Answer{.body = "0123456789", .repeat = 3000}}},
  };
}

class MemoryRelease : public testsupport::InTempDir,
                      public testing::WithParamInterface<TransferCase> {};

TEST_P(MemoryRelease, AnswersATransferAsTheSessionOverLoopbackDoes) {
  const TransferCase& c = GetParam();
  updatertest::ScriptedServer server;
  Told overLoopback;
  {
    pullkit::Session session("Brannix/1.0");
    overLoopback = transfer(server, session, c);
  }
  testsupport::MemoryRelease release;
  updatertest::ScriptedRelease memory(release, "http://127.0.0.1:1/downloads/");
  const std::unique_ptr<pullkit::Transfers> transfers = release.transfers("Brannix/1.0");
  const Told overMemory = transfer(memory, *transfers, c);

  EXPECT_EQ(overMemory, overLoopback);
  EXPECT_FALSE(overLoopback.begins.empty() && !overLoopback.failure) << "the case tells nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryRelease, testing::ValuesIn(transferCases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
