// The pass over an HTTP/2 server with lines that list a name and an MD5 alone: the files ahead
// are asked for many at once as small ones (their sizes learnt from the answers), never more
// than the server allows, within the bytes allowed ahead, and placed in the order of their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "pullkit/transfer.h"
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

class UnsizedStreams : public testsupport::InTempDir {};

// Files listed by name and MD5 alone.
using UnsizedFiles = updatertest::SameFiles;
updatertest::SameFiles unsizedFiles(int count, const std::string& content) {
  return updatertest::sameFiles(count, content, false);
}

// Records the steps, and the most bytes the temporaries of the downloads ahead held on disk when
// a file was placed (the step's own temporary is in place by then).
class AheadRecorder : public updatertest::Recorder {
 public:
  void onEvent(const updater::PassEvent& event) override {
    if (std::holds_alternative<updater::event::Placed>(event)) {
      std::uint64_t held = 0;
      for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.path().filename().string().find(".tmp") != std::string::npos) {
          held += entry.file_size();
        }
      }
      mostBytesAhead = std::max(mostBytesAhead, held);
    }
    Recorder::onEvent(event);
  }
  std::uint64_t mostBytesAhead = 0;  // the pass's thread's
};

// A server of `release`'s manifest and then `content` for every file, over HTTP/2 with TLS.
FaultServer serverOf(const UnsizedFiles& release, const std::string& content,
                     const std::filesystem::path& dir) {
  return FaultServer(
      FaultServer::Protocol::Http2Tls,
      [&release, &content](int request, const std::string&) {
        return FaultReply::answer(200, request == 0 ? release.manifest : content);
      },
      dir);
}

settings::Settings settingsFor(const FaultServer& server) {
  settings::Settings settings = testsupport::testSettings();
  settings.updateUrl = server.url("/downloads/");
  settings.limits.transport.caFile = server.caFile();
  return settings;
}

void removeFiles(int count) {
  for (int n = 0; n < count; ++n) std::filesystem::remove("f" + std::to_string(n));
  std::filesystem::remove("version.dat");
}

TEST_F(UnsizedStreams, UnsizedFilesGoManyAtOnceWithinTheServersStreamLimit) {
  constexpr int FILES = 40;
  const std::string content = "bytes of no listed size\n";
  const UnsizedFiles release = unsizedFiles(FILES, content);
  const struct {
    const char* label;
    std::uint32_t serverLimit;
    int leastOpen;  // of the most streams seen open at once
    int mostOpen;
  } cases[] = {
      // More than the downloads ahead that files counted as large get (transfers - 1 = 7), and
      // than the connections a server gets over HTTP/1.1 (8).
      {"RoomyServer", 100, 9, static_cast<int>(updater::Scheduler::SMALL_AT_ONCE) + 1},
      {"StrictServer", 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    removeFiles(FILES);
    FaultServer server = serverOf(release, content, dir);
    server.limitStreams(c.serverLimit);
    updatertest::Recorder recorder;
    EXPECT_EQ(updater::updatefiles(settingsFor(server), recorder), updater::PassEnd::Done);

    EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
    for (int n = 0; n < FILES; ++n)
      EXPECT_EQ(testsupport::readFile("f" + std::to_string(n)), content);
    EXPECT_GE(server.mostOpenStreams(), c.leastOpen);
    EXPECT_LE(server.mostOpenStreams(), c.mostOpen);
    EXPECT_EQ(server.streamsPastTheLimit(), 0);
  }
}

// Small files go fewer at once the larger they are: those receiving at once bring about what a
// fast link carries in a round trip, the front's own besides.
TEST_F(UnsizedStreams, SmallFilesGoFewerAtOnceTheLargerTheyAre) {
  constexpr int FILES = 40;
  const std::string content(64 * 1024, 's');
  std::string manifest;
  std::vector<std::string> steps;
  for (int n = 0; n < FILES; ++n) {
    const std::string name = "f" + std::to_string(n);
    manifest += testsupport::fileLine(name, content);
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  }
  const UnsizedFiles release{manifest, steps};
  FaultServer server = serverOf(release, content, dir);
  server.limitStreams(100);
  updatertest::Recorder recorder;
  EXPECT_EQ(updater::updatefiles(settingsFor(server), recorder), updater::PassEnd::Done);

  EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
  EXPECT_GE(server.mostOpenStreams(), 9);
  EXPECT_LE(server.mostOpenStreams(),
            static_cast<int>(updater::Scheduler::SMALL_BYTES_AT_ONCE / content.size()) + 1);
}

// Started many at once while nothing tells their sizes, the downloads ahead keep to the bytes
// allowed ahead once their answers tell them: those that would pass the bound are held, and go
// on when their lines come to the front.
TEST_F(UnsizedStreams, TheBytesAheadStayBoundedWhenTheAnswersTellTheSizes) {
  constexpr std::uint64_t AHEAD = 512 * 1024;
  // Files larger than a piece the writers take at once, so that what arrived is on disk.
  const struct {
    const char* label;
    int files;
    std::size_t fileSize;
  } cases[] = {
      {"FewFitTogether", 16, 300 * 1024},
      // None fits: each waits for its line, held past what the transport buffers of its answer.
      {"EachPastTheBound", 4, 3 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    removeFiles(c.files);
    const std::string content(c.fileSize, 'u');
    const UnsizedFiles release = unsizedFiles(c.files, content);
    FaultServer server = serverOf(release, content, dir);
    AheadRecorder recorder;
    updater::PassOptions options;
    options.aheadBytes = AHEAD;
    EXPECT_EQ(updater::updatefiles(settingsFor(server), recorder, options), updater::PassEnd::Done);

    EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
    for (int n = 0; n < c.files; ++n)
      EXPECT_EQ(testsupport::readFile("f" + std::to_string(n)), content);
    EXPECT_LE(recorder.mostBytesAhead, AHEAD);
  }
}

// A head that tells a size smaller than its body (a 206 nobody asked for, its Content-Range's
// whole below the range it sends) takes no more room than it tells until its bytes say
// otherwise: what arrives past the told size counts as it comes, and the downloads ahead stay
// within the bytes allowed ahead (give or take the one buffer the transport hands over at once).
TEST_F(UnsizedStreams, AHeadThatTellsLessThanItsBodyMisleadsNotTheBytesAhead) {
  constexpr std::uint64_t AHEAD = 512 * 1024;
  constexpr int FILES = 4;
  const std::string content(3 * 1024 * 1024, 'r');
  const std::string last = std::to_string(content.size() - 1);
  const struct {
    const char* label;
    std::string range;
  } cases[] = {
      {"WholeOfOneByte", "bytes 0-" + last + "/1"},
      {"WholeOfNone", "bytes 0-" + last + "/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    removeFiles(FILES);
    const UnsizedFiles release = unsizedFiles(FILES, content);
    testsupport::LoopbackServer server;
    server.server().Get("/downloads/version.dat",
                        [&](const httplib::Request&, httplib::Response& response) {
                          response.set_content(release.manifest, "text/plain");
                        });
    server.server().Get(R"(/downloads/f\d+)",
                        [&](const httplib::Request&, httplib::Response& response) {
                          response.status = 206;
                          response.set_header("Content-Range", c.range);
                          response.set_content(content, "application/octet-stream");
                        });
    server.start();
    settings::Settings settings = testsupport::testSettings();
    settings.updateUrl = server.url("/downloads/");
    AheadRecorder recorder;
    updater::PassOptions options;
    options.aheadBytes = AHEAD;
    EXPECT_EQ(updater::updatefiles(settings, recorder, options), updater::PassEnd::Done);

    EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
    for (int n = 0; n < FILES; ++n)
      EXPECT_EQ(testsupport::readFile("f" + std::to_string(n)), content);
    EXPECT_LE(recorder.mostBytesAhead, AHEAD + pullkit::http::BODY_BUFFER);
  }
}

// Cut off after its first bytes and continued by a server whose ranges tell no whole ("bytes
// FIRST-LAST/*"), a download ahead still counts what it holds from before the cut.
TEST_F(UnsizedStreams, ADownloadContinuedWithoutAWholeCountsWhatItHeldBeforeTheCut) {
  constexpr std::uint64_t AHEAD = 512 * 1024;
  constexpr std::size_t CUT = 256 * 1024;
  constexpr int FILES = 8;
  const std::string content(3 * 1024 * 1024, 'c');
  const UnsizedFiles release = unsizedFiles(FILES, content);
  removeFiles(FILES);
  testsupport::LoopbackServer server;
  server.server().Get("/downloads/version.dat",
                      [&](const httplib::Request&, httplib::Response& response) {
                        response.set_content(release.manifest, "text/plain");
                      });
  server.server().Get(
      R"(/downloads/f\d+)", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string range = request.get_header_value("Range");
        std::size_t from = 0;
        if (range.starts_with("bytes=")) {
          std::from_chars(range.data() + 6, range.data() + range.size(), from);
          response.status = 206;
          response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                   std::to_string(content.size() - 1) + "/*");
        }
        // Chunked, so that the server library does not cut the body to the range itself.
        std::string rest = from == 0 ? content.substr(0, CUT) : content.substr(from);
        response.set_chunked_content_provider(
            "application/octet-stream",
            [rest = std::move(rest), cut = from == 0](std::size_t offset, httplib::DataSink& sink) {
              if (offset < rest.size())
                return sink.write(rest.data() + offset, rest.size() - offset);
              if (cut) return false;
              sink.done();
              return true;
            });
      });
  server.start();
  settings::Settings settings = testsupport::testSettings();
  settings.updateUrl = server.url("/downloads/");
  AheadRecorder recorder;
  updater::PassOptions options;
  options.aheadBytes = AHEAD;
  EXPECT_EQ(updater::updatefiles(settings, recorder, options), updater::PassEnd::Done);

  EXPECT_EQ(recorder.steps(), updatertest::passSteps(release.steps));
  for (int n = 0; n < FILES; ++n)
    EXPECT_EQ(testsupport::readFile("f" + std::to_string(n)), content);
  EXPECT_LE(recorder.mostBytesAhead, AHEAD + pullkit::http::BODY_BUFFER);
}

}  // namespace
