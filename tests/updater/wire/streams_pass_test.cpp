// The pass over an HTTP/2 server: the small files ahead are asked for many at once, never more
// than the server allows, and still placed in the order of their lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/pass/scheduler.h"
#include "updater/updatefiles.h"

namespace {

using testsupport::FaultReply;
using testsupport::FaultServer;

class StreamsPass : public testsupport::InTempDir {};

using updatertest::SameFiles;
using updatertest::sameFiles;

TEST_F(StreamsPass, SmallFilesGoManyAtOnceWithinTheServersStreamLimit) {
  constexpr int FILES = 40;
  const std::string content = "the same bytes\n";
  const SameFiles release = sameFiles(FILES, content);
  const struct {
    const char* label;
    std::uint32_t serverLimit;
    int leastOpen;  // of the most streams seen open at once
    int mostOpen;
  } cases[] = {
      // More than the connections a server gets over HTTP/1.1 (8).
      {"RoomyServer", 100, 9, static_cast<int>(updater::Scheduler::SMALL_AT_ONCE) + 1},
      {"StrictServer", 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int n = 0; n < FILES; ++n) std::filesystem::remove("f" + std::to_string(n));
    std::filesystem::remove("version.dat");
    FaultServer server(
        FaultServer::Protocol::Http2Tls,
        [&](int request, const std::string&) {
          return FaultReply::answer(200, request == 0 ? release.manifest : content);
        },
        dir);
    server.limitStreams(c.serverLimit);
    settings::Settings settings = testsupport::testSettings();
    settings.updateUrl = server.url("/downloads/");
    settings.limits.transport.caFile = server.caFile();
    updatertest::Recorder recorder;
    EXPECT_EQ(updater::updatefiles(settings, recorder), updater::PassEnd::Done);

    EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
    for (int n = 0; n < FILES; ++n)
      EXPECT_EQ(testsupport::readFile("f" + std::to_string(n)), content);
    EXPECT_GE(server.mostOpenStreams(), c.leastOpen);
    EXPECT_LE(server.mostOpenStreams(), c.mostOpen);
    // Streams sent before the client read the limit are refused, as by a real server; none
    // after it.
    EXPECT_EQ(server.streamsPastTheLimit(), 0);
  }
}

// Many streams or not, the downloads ahead stop while they hold the bytes allowed ahead.
TEST_F(StreamsPass, TheBytesAheadStayBoundedOverManyStreams) {
  constexpr int FILES = 40;
  constexpr std::uint64_t AHEAD = 64 * 1024;
  const std::string content(16 * 1024, 'x');  // small: many may go at once
  const SameFiles release = sameFiles(FILES, content);
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [&](int request, const std::string&) {
        return FaultReply::answer(200, request == 0 ? release.manifest : content);
      },
      dir);
  server.limitStreams(100);
  settings::Settings settings = testsupport::testSettings();
  settings.updateUrl = server.url("/downloads/");
  settings.limits.transport.caFile = server.caFile();
  updatertest::Recorder recorder;
  updater::PassOptions options;
  options.aheadBytes = AHEAD;
  EXPECT_EQ(updater::updatefiles(settings, recorder, options), updater::PassEnd::Done);

  EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
  // Without the bound all forty would be open at once; with it, those ahead and the step's own.
  EXPECT_GE(server.mostOpenStreams(), 3);
  EXPECT_LE(server.mostOpenStreams(), static_cast<int>(AHEAD / content.size()) + 1);
}

}  // namespace
