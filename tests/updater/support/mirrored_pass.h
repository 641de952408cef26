// The pass over two loopback sources, the update base address and a mirror, with short transport
// times, for the suites about the mirrors on the wire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/updater/support/update_pass.h"

namespace updatertest {

// A base address where nothing listens.
inline std::string refusingBase() {
  testsupport::LoopbackServer closed;
  closed.start();
  return closed.url("/downloads/");
}

class MirroredPass : public UpdatePass {
 protected:
  MirroredPass() { overLoopback = true; }
  void SetUp() override {
    using namespace std::chrono_literals;
    UpdatePass::SetUp();
    settings.mirrors = {mirror.base()};
    pullkit::Transport& transport = settings.limits.transport;
    transport.silenceTimeout = 300ms;
    transport.connectTimeout = 2s;
    transport.retryPause = 10ms;
  }

  // The requests the mirror got for `name`, with their ranges.
  std::vector<std::string> mirrorRanges(const std::string& name) {
    std::vector<std::string> ranges;
    for (const Seen& s : mirror.seen()) {
      if (s.target == "/downloads/" + name) ranges.push_back(s.range);
    }
    return ranges;
  }

  ScriptedServer mirror;
};

}  // namespace updatertest
