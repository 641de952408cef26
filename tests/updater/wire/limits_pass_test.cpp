// The pass within the machine's limits: a low limit on open files, and an HTTP/2 server that
// refuses streams or allows none. Each ends with every file placed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/support/fault_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/updatefiles.h"

namespace {

using testsupport::FaultReply;
using testsupport::FaultServer;

class LimitsPass : public testsupport::InTempDir {};

// What went wrong in a child, said on standard error, where the death test shows it.
[[noreturn]] void failChild(const std::string& why) {
  std::cerr << why << std::endl;
  std::_Exit(1);
}

// A pass of `files` files of the same `content` from a server of `protocol`, in this process
// once it may open no more than 256 files (the soft and the hard limit: nothing raises it).
// Ends the process: status 0 when every file was placed, each asked for once.
[[noreturn]] void passUnderLowLimit(const std::filesystem::path& dir,
                                    FaultServer::Protocol protocol, int files,
                                    const std::string& content) {
  std::string manifest;
  for (int n = 0; n < files; ++n)
    manifest += testsupport::fileLine("f" + std::to_string(n), content);
  FaultServer server(
      protocol,
      [&](int request, const std::string&) {
        return FaultReply::answer(200, request == 0 ? manifest : content);
      },
      dir);
  const rlimit low{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) failChild("cannot lower the limit");
  settings::Settings settings = testsupport::testSettings();  // after: its bound follows
  settings.updateUrl = server.url("/downloads/");
  settings.limits.transport.caFile = server.caFile();
  updatertest::Recorder recorder;
  try {
    if (updater::updatefiles(settings, recorder) != updater::PassEnd::Done) failChild("not done");
  } catch (const std::exception& e) {
    failChild(std::string("failed: ") + e.what());
  }
  for (int n = 0; n < files; ++n) {
    const std::string name = "f" + std::to_string(n);
    if (testsupport::readFile(name) != content) failChild(name + " not placed");
  }
  if (server.requests() != files + 1) {
    failChild("asked " + std::to_string(server.requests()) + " times");
  }
  std::_Exit(0);
}

// Many tiny files over HTTP/2 (many at once on one connection) and over HTTP/1.1 (a connection
// each) under a low limit on open files: the downloads waiting for their steps, the connections
// and the digest workers stay within what is left, and every file is placed. Each in a child of
// its own, which the limit is set for.
TEST_F(LimitsPass, ManyTinyFilesUnderALowLimitOnOpenFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string content = "x\n";  // every file the same: the answers need not tell them apart
  EXPECT_EXIT(passUnderLowLimit(dir, FaultServer::Protocol::Http2Tls, 20'000, content),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(passUnderLowLimit(dir, FaultServer::Protocol::Http1, 5'000, content),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

struct RefusalCase {
  const char* label;
  // Whether the stream of request number `request`, the `asked`th of its file, is refused
  // (HTTP/2 only: over HTTP/1.1, which the server speaks too, every request is answered).
  bool (*refused)(int request, int asked);
  bool noStreams;  // the server allows no stream at all
  int mostAsked;   // requests of one file at most that the server processes or refuses
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class Refusals : public testsupport::InTempDir,
                 public ::testing::WithParamInterface<RefusalCase> {};

// An HTTP/2 server that refuses streams (it did not process those requests) or allows none: the
// pass places every file, and no file is asked for more than a bounded number of times (the
// server tells the files apart by their paths).
TEST_P(Refusals, EveryFileIsPlacedAndNoneAskedWithoutBound) {
  constexpr int FILES = 300;
  const RefusalCase& c = GetParam();
  std::string manifest;
  const auto bytesOf = [](const std::string& name) { return "the bytes of " + name + "\n"; };
  for (int n = 0; n < FILES; ++n) {
    const std::string name = "f" + std::to_string(n);
    manifest += testsupport::fileLine(name, bytesOf(name));
  }
  std::mutex mutex;
  std::map<std::string, int> asked;
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [&](int request, const std::string& target) {
        std::lock_guard lock(mutex);
        const int times = ++asked[target];
        if (!FaultServer::askedOverHttp1() && c.refused(request, times)) {
          return FaultReply::fault(FaultReply::RefusedStream);
        }
        if (target == "/downloads/version.dat") return FaultReply::answer(200, manifest);
        return FaultReply::answer(200, bytesOf(target.substr(target.rfind('/') + 1)));
      },
      dir);
  server.acceptHttp1();
  if (c.noStreams) server.limitStreams(0);
  settings::Settings settings = testsupport::testSettings();
  settings.updateUrl = server.url("/downloads/");
  settings.limits.transport.caFile = server.caFile();
  std::ostringstream out;
  EXPECT_EQ(updater::updatefiles(settings, out), updater::PassEnd::Done);

  for (int n = 0; n < FILES; ++n) {
    const std::string name = "f" + std::to_string(n);
    EXPECT_EQ(testsupport::readFile(name), bytesOf(name));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), std::size_t{FILES} + 1) << "the server read every request's path";
  int most = 0;
  for (const auto& [target, times] : asked) most = std::max(most, times);
  EXPECT_LE(most, c.mostAsked);
  if (c.noStreams) {
    // The manifest's streams, until libcurl gave up on them; then everything over HTTP/1.1.
    EXPECT_LE(server.refusedStreams(), 6);
    EXPECT_EQ(server.http1Requests(), FILES + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        // libcurl sends each refused stream again itself, on a fresh connection.
        RefusalCase{"TwoRefusedStreamsPerFile", [](int, int asked) { return asked <= 2; }, false,
                    3},
        // Runs of refusals that outlast libcurl's own tries (five more): the session sends the
        // request again over HTTP/1.1, without counting a try.
        RefusalCase{"BurstsOfRefusedStreams", [](int request, int) { return request % 150 < 100; },
                    false, 6 + 1},
        // Each request is asked once, over HTTP/1.1 (the refused streams are not asked).
        RefusalCase{"NoStreamsAllowed", [](int, int) { return false; }, true, 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
