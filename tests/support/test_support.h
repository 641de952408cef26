// Fixtures shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_files.h"

namespace testsupport {

// A TCP socket bound to 127.0.0.1 at a port the system picks, closed by the destructor. With a
// backlog it listens; without one it never does, so that connecting to its port is refused at
// once. Throws std::runtime_error when it cannot be made.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::optional<int> backlog = std::nullopt);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return m_fd; }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// An HTTP server on 127.0.0.1 at a port the system picks, serving from a thread of its own.
// Add routes through server() before start(); the destructor stops it.
class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server);  // e.g. an httplib::SSLServer
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *m_server; }
  void start();
  int port() const { return m_port; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
};

// A body that arrives slowly: a piece every 50 ms (fast enough for any stall limit), until
// release() is called or `bound` has passed since the first piece; then the rest at once.
// Lets a test look at a client while its download is still running.
class SlowBody {
 public:
  explicit SlowBody(std::string bytes, std::chrono::milliseconds bound = std::chrono::seconds(20))
      : m_bytes(std::move(bytes)), m_bound(bound) {}

  // Answers with the body, chunked; call from a route's handler.
  void serve(httplib::Response& res);
  // Whether the first piece has been sent.
  bool started() const { return m_started; }
  // Whether the last piece has been sent.
  bool finished() const { return m_finished; }
  // Lets the rest go.
  void release() { m_released = true; }
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
  std::chrono::milliseconds m_bound;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_released{false};
};

// The names of the temporaries that writes of whole files leave while they run (or when they are
// not cleaned up) in `folder`.
std::vector<std::string> temporariesIn(const std::filesystem::path& folder);
// Those of them that are kept downloads, left for a later pass to continue.
std::vector<std::string> keptDownloadsIn(const std::filesystem::path& folder);

// `size` bytes that do not compress, the same for the same seed.
std::string noise(std::size_t size, std::uint64_t seed);
// `size` bytes that differ from one position to the next, so that a piece read twice, skipped or
// put at the wrong offset shows; the same for the same seed.
std::string patterned(std::size_t size, unsigned seed);

}  // namespace testsupport
