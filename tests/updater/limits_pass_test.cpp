// The pass within the machine's limits: a low limit on open files, and an HTTP/2 server that
// refuses streams or allows none. Each ends with every file placed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/fault_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/updater/update_pass.h"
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

// Many tiny files over HTTP/2 in a process that may open 256 files (the soft and the hard limit:
// nothing raises it): the downloads waiting for their steps, the connections and the digest
// workers stay within what is left, and every file is placed. Run in a child of its own, which
// the limit is set for.
TEST_F(LimitsPass, ManyTinyFilesUnderALowLimitOnOpenFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int FILES = 20'000;
  const std::string content = "x\n";  // the server does not tell the files apart
  const auto child = [&] {
    std::string manifest;
    for (int n = 0; n < FILES; ++n)
      manifest += testsupport::fileLine("f" + std::to_string(n), content);
    FaultServer server(
        FaultServer::Protocol::Http2Tls,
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
    for (int n = 0; n < FILES; ++n) {
      const std::string name = "f" + std::to_string(n);
      if (testsupport::readFile(name) != content) failChild(name + " not placed");
    }
    if (server.requests() != FILES + 1) {
      failChild("asked " + std::to_string(server.requests()) + " times");
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
