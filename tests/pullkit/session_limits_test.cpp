// Transfers at the machine's limits, a session's and fetch()'s: a process out of open files, and
// HTTP/2 servers that refuse streams or allow none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
// for; the server stays in the parent, out of the child's count.
TEST_F(SessionLimits, ATransferOutOfOpenFilesIsReportedAsThat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own check of an object's type opens a pipe: with no file left it fails and
  // reports every object as broken. ThreadSanitizer starts no thread in a child forked from a
  // process that runs several (the server's), and the session's is one.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const int left : {0, 1}) {
    SCOPED_TRACE(left);
    FaultServer server(
        FaultServer::Protocol::Http2Tls,
        [](int, const std::string&) { return FaultReply::answer(200, "served"); }, dir);
    const auto child = [&] {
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
      const Session::Id id = session.start(server.url("/f"), bounds, receiver);
      try {
        session.wait(id);
      } catch (const FetchError& error) {
        if (error.failure() == FetchFailure::OutOfFiles) std::_Exit(0);
        std::cerr << error.what() << std::endl;
      }
      std::_Exit(1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

struct RefusalCase {
  const char* label;
  int refusedPerFile;  // the first HTTP/2 requests of each file whose streams are refused
  bool noStreams;      // the server allows no stream at all
  int asked;           // the server's asks of each file, refused ones included (at most)
  int http1;           // of them over HTTP/1.1
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class SessionRefusals : public testsupport::InTempDir,
                        public ::testing::WithParamInterface<RefusalCase> {};

// Transfers started together meet refused streams: each ends with its file, no refusal counts as
// a setback, and a file is asked for no more often than libcurl's own sending again and the one
// request over HTTP/1.1 after it gave up.
TEST_P(SessionRefusals, ARefusedStreamIsSentAgainWithoutCountingATry) {
  constexpr int FILES = 4;
  const RefusalCase& c = GetParam();
  std::mutex mutex;
  std::map<std::string, int> asked;
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [&](int, const std::string& target) {
        std::lock_guard lock(mutex);
        if (++asked[target] <= c.refusedPerFile && !FaultServer::askedOverHttp1()) {
          return FaultReply::fault(FaultReply::RefusedStream);
        }
        return FaultReply::answer(200, "served " + target);
      },
      dir);
  server.acceptHttp1();
  if (c.noStreams) server.limitStreams(0);
  Session session(AGENT);
  Bounds bounds;
  bounds.transport.caFile = server.caFile();
  bounds.transport.retryPause = milliseconds(10);
  std::vector<std::unique_ptr<Kept>> kept;
  std::vector<Session::Id> ids;
  for (int n = 0; n < FILES; ++n) {
    kept.push_back(std::make_unique<Kept>());
    ids.push_back(session.start(server.url("/f" + std::to_string(n)), bounds, *kept.back()));
  }
  for (int n = 0; n < FILES; ++n) {
    SCOPED_TRACE(n);
    while (!session.ended(ids[n])) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(session.setbacks(ids[n]), 0);
    EXPECT_EQ(outcome(session, ids[n]), std::nullopt);
    EXPECT_EQ(kept[n]->bytes(), "served /f" + std::to_string(n));
  }
  std::lock_guard lock(mutex);
  if (!c.noStreams) {
    // libcurl's own tries of one request may end sooner when another's refusal closed the
    // connection they shared.
    for (const auto& [target, times] : asked) {
      if (c.http1 == 0) {
        EXPECT_EQ(times, c.asked) << target;
      } else {
        EXPECT_LE(times, c.asked) << target;
      }
    }
  } else {
    EXPECT_LE(server.refusedStreams(), FILES * (c.asked - 1));
  }
  EXPECT_EQ(server.http1Requests(), FILES * c.http1);
}

// After answers that libcurl had to send again for refused streams, the session puts fewer
// streams on one connection: a later burst of transfers, to a server that allows many, finds at
// most half of libcurl's own bound open at once.
TEST_F(SessionLimits, RefusedStreamsLeaveFewerStreamsAtOnce) {
  constexpr int FILES = 80;  // more than half of libcurl's own bound (100)
  std::mutex mutex;
  std::map<std::string, int> asked;
  FaultServer refusing(
      FaultServer::Protocol::Http2Tls,
      [&](int, const std::string& target) {
        std::lock_guard lock(mutex);
        if (++asked[target] == 1) return FaultReply::fault(FaultReply::RefusedStream);
        return FaultReply::answer(200, "served " + target);
      },
      dir);
  std::filesystem::create_directories(dir / "later");
  FaultServer later(
      FaultServer::Protocol::Http2Tls,
      [](int, const std::string& target) { return FaultReply::answer(200, "served " + target); },
      dir / "later");
  later.limitStreams(1000);  // holds the answers: the streams open at once show
  Session session(AGENT);
  for (FaultServer* server : {&refusing, &later}) {
    Bounds bounds;
    bounds.transport.caFile = server->caFile();
    std::vector<std::unique_ptr<Kept>> kept;
    std::vector<Session::Id> ids;
    for (int n = 0; n < FILES; ++n) {
      kept.push_back(std::make_unique<Kept>());
      ids.push_back(session.start(server->url("/f" + std::to_string(n)), bounds, *kept.back()));
    }
    for (const Session::Id id : ids) EXPECT_EQ(outcome(session, id), std::nullopt);
  }
  EXPECT_EQ(refusing.refusedStreams(), FILES);
  EXPECT_LE(later.mostOpenStreams(), 50);
  EXPECT_GE(later.mostOpenStreams(), 2);
}

// fetch() too: a request whose streams are refused until libcurl gives up goes once more over
// HTTP/1.1, not as another try of six more.
TEST_F(SessionLimits, AFetchRefusedUntilLibcurlGivesUpGoesOverHttp1Once) {
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [](int, const std::string&) {
        return FaultServer::askedOverHttp1() ? FaultReply::answer(200, "served")
                                             : FaultReply::fault(FaultReply::RefusedStream);
      },
      dir);
  server.acceptHttp1();
  Bounds bounds;
  bounds.transport.caFile = server.caFile();
  EXPECT_EQ(pullkit::fetch(server.url("/f"), std::nullopt, std::nullopt, AGENT, bounds).data,
            "served");
  EXPECT_EQ(server.refusedStreams(), 6);
  EXPECT_EQ(server.http1Requests(), 1);
}

// Passes the connections made to [::1]:port() on to 127.0.0.1:`to`, so that "localhost" reaches
// a server at its second address, as a host whose first address (IPv4 here) refuses does.
class SecondAddress {
 public:
  explicit SecondAddress(int to) : m_to(to) {
    m_listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof at;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      if (m_listener >= 0) close(m_listener);
      throw std::runtime_error("no IPv6 loopback");
    }
    m_port = ntohs(at.sin6_port);
    m_acceptor = std::thread([this] { accept(); });
  }
  ~SecondAddress() {
    shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    for (std::thread& pipe : m_pipes) pipe.join();
    close(m_listener);
  }
  int port() const { return m_port; }

 private:
  void accept() {
    for (;;) {
      const int client = ::accept(m_listener, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(m_to));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      m_pipes.emplace_back([client, server] { pass(client, server); });
      m_pipes.emplace_back([client, server] { pass(server, client); });
    }
  }
  // Copies `from` to `to` until `from` ends; then ends both.
  static void pass(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(from, buffer, sizeof buffer, 0);
      if (n <= 0 || send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(to, SHUT_RDWR);
    shutdown(from, SHUT_RDWR);
  }

  int m_to;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_acceptor;
  std::vector<std::thread> m_pipes;  // of the acceptor's thread until it ends
};

// A connection that reached its server at its name's second address (the first refusing) is no
// stream sent again: the streams a later burst finds open at once are not halved.
TEST_F(SessionLimits, AConnectionMadeAtASecondAddressIsNoRefusal) {
  constexpr int FILES = 80;  // more than half of libcurl's own bound (100)
  FaultServer server(
      FaultServer::Protocol::Http2Tls,
      [](int, const std::string& target) { return FaultReply::answer(200, "served " + target); },
      dir);
  std::filesystem::create_directories(dir / "later");
  FaultServer later(
      FaultServer::Protocol::Http2Tls,
      [](int, const std::string& target) { return FaultReply::answer(200, "served " + target); },
      dir / "later");
  later.limitStreams(1000);  // holds the answers: the streams open at once show
  std::optional<SecondAddress> reached;
  try {
    reached.emplace(server.port());
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  const SecondAddress& second = *reached;
  testsupport::refuseConnections(second.port(), 1000);  // its IPv4 address: nobody there
  const std::string base = "https://localhost:" + std::to_string(second.port());
  Session session(AGENT);
  Bounds bounds;
  bounds.transport.caFile = server.caFile();
  Kept kept;
  EXPECT_EQ(outcome(session, session.start(base + "/f", bounds, kept)), std::nullopt);
  EXPECT_EQ(kept.bytes(), "served /f");
  testsupport::refuseConnections(0, 0);

  bounds.transport.caFile = later.caFile();
  std::vector<std::unique_ptr<Kept>> held;
  std::vector<Session::Id> ids;
  for (int n = 0; n < FILES; ++n) {
    held.push_back(std::make_unique<Kept>());
    ids.push_back(session.start(later.url("/f" + std::to_string(n)), bounds, *held.back()));
  }
  for (const Session::Id id : ids) EXPECT_EQ(outcome(session, id), std::nullopt);
  EXPECT_GT(later.mostOpenStreams(), 50);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionRefusals,
    ::testing::Values(
        // libcurl sends it again itself, on a fresh connection.
        RefusalCase{"RefusedOnce", 1, false, 2, 0},
        // libcurl's own five tries more all refused: once more over HTTP/1.1, and no more.
        RefusalCase{"RefusedUntilLibcurlGivesUp", 1000, false, 6 + 1, 1},
        // The same, the refused streams never reaching the script.
        RefusalCase{"NoStreamsAllowed", 0, true, 6 + 1, 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
