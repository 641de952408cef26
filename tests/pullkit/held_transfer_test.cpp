// A transfer held by its receiver (Receiver::holding()): the sender is paused, and the time it is
// held counts neither against the transfer's deadline nor against its rate floor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pullkit/session.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_files.h"

namespace {

using std::chrono::milliseconds;
using testsupport::FaultReply;
using testsupport::FaultServer;

// Keeps what the answer brings; holds the transfer while told to.
class HeldReceiver : public pullkit::Receiver {
 public:
  bool begin(long /*finalCode*/, std::uint64_t /*from*/) override { return true; }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(m_mutex);
    m_bytes.append(bytes);
    return true;
  }
  bool holding() const override { return m_holding; }

  std::atomic<bool> m_holding{true};
  std::size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_bytes.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_bytes;
};

class HeldTransfer : public testsupport::InTempDir {};

TEST_F(HeldTransfer, TimeHeldForTheReceiverDoesNotCountAgainstTheDeadline) {
  // Far more than the session buffers ahead of its receiver: the sender is paused.
  const std::string body(8 * 1024 * 1024, 'h');
  FaultServer server(FaultServer::Protocol::Http1,
                     [&](int, const std::string&) { return FaultReply::answer(200, body); });
  pullkit::Session session("Brannix/held-test");
  pullkit::Bounds bounds;
  bounds.deadline = milliseconds(1000);
  bounds.transport.minRate = 1024;
  bounds.transport.stallTimeout = milliseconds(500);
  HeldReceiver receiver;
  const pullkit::Session::Id id = session.start(server.url("/held"), bounds, receiver);
  // Held past the deadline and past the rate floor's window: the transfer runs on, paused.
  EXPECT_FALSE(session.waitFor(id, {}, milliseconds(2500)));
  EXPECT_FALSE(session.ended(id));
  receiver.m_holding = false;
  session.drained(id);
  EXPECT_TRUE(session.waitFor(id, {}, milliseconds(60'000)));
  EXPECT_EQ(receiver.size(), body.size());
}

// Over HTTP/2 the held transfer's stream shares its connection: the others on it go on (within
// the window the client grants each stream).
TEST_F(HeldTransfer, AHeldStreamHoldsUpNoOtherOnItsConnection) {
  const std::string body(8 * 1024 * 1024, 's');
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [&](int, const std::string&) { return FaultReply::answer(200, body); }, dir);
  pullkit::Session session("Brannix/held-test");
  pullkit::Bounds bounds;
  bounds.transport.caFile = server.caFile();
  HeldReceiver held, other;
  other.m_holding = false;
  const pullkit::Session::Id first = session.start(server.url("/first"), bounds, held);
  EXPECT_FALSE(session.waitFor(first, {}, milliseconds(300)));
  const pullkit::Session::Id second = session.start(server.url("/second"), bounds, other);
  EXPECT_TRUE(session.waitFor(second, {}, milliseconds(20'000)));
  EXPECT_EQ(other.size(), body.size());
  held.m_holding = false;
  session.drained(first);
  EXPECT_TRUE(session.waitFor(first, {}, milliseconds(20'000)));
  EXPECT_EQ(held.size(), body.size());
}

}  // namespace
