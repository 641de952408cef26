// The session at the machine's limits: a process out of open files, and HTTP/2 servers that
// refuse streams or allow none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pullkit/session.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using pullkit::Bounds;
using pullkit::FetchError;
using pullkit::FetchFailure;
using pullkit::Session;
using std::chrono::milliseconds;
using testsupport::FaultReply;
using testsupport::FaultServer;

const std::string AGENT = "Brannix/session-limits-test";

// Keeps what a transfer's answer brings.
class Kept : public pullkit::Receiver {
 public:
  bool begin(long /*finalCode*/, std::uint64_t from) override {
    std::lock_guard lock(m_mutex);
    m_bytes.resize(static_cast<std::size_t>(from));
    return true;
  }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(m_mutex);
    m_bytes.append(bytes);
    return true;
  }
  std::string bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_bytes;
};

// How transfer `id` ended: none when well.
std::optional<FetchFailure> outcome(Session& session, Session::Id id) {
  try {
    session.wait(id);
    return std::nullopt;
  } catch (const FetchError& error) {
    return error.failure();
  }
}

class SessionLimits : public testsupport::InTempDir {};

// A transfer started while the process holds every file it may (`left` more can be opened: none
// for its socket, or one, which its socket takes, leaving none for the trusted certificates)
// fails as out of files, not as a connection or TLS failure. In a child, which the limit is set
// for.
TEST_F(SessionLimits, ATransferOutOfOpenFilesIsReportedAsThat) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int left : {0, 1}) {
    SCOPED_TRACE(left);
    const auto child = [&] {
      FaultServer server(
          FaultServer::Protocol::Http2Tls,
          [](int, const std::string&) { return FaultReply::answer(200, "served"); }, dir);
      Session session(AGENT);
      Bounds bounds;
      bounds.transport.caFile = server.caFile();
      bounds.transport.retryPause = milliseconds(10);
      const rlimit low{128, 128};
      if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(10);
      std::vector<int> held;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
      for (int n = 0; n < left; ++n, held.pop_back()) ::close(held.back());
      Kept receiver;
      const std::optional<FetchFailure> failure =
          outcome(session, session.start(server.url("/f"), bounds, receiver));
      std::_Exit(failure == FetchFailure::OutOfFiles ? 0 : 20 + static_cast<int>(*failure));
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
