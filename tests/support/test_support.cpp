/*
 * Opens loopback sockets, runs an HTTP server for a test, trickles out a response body, lists a
 * folder's temporaries and makes repeatable test bytes. The server binds in the calling thread and
 * listens in its own, so its port is known and it is running once start() returns. SlowBody's
 * flags are atomic because the server runs its provider while the test reads them or calls
 * release().
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/files.h"

namespace testsupport {

namespace fs = std::filesystem;

LoopbackSocket::LoopbackSocket(std::optional<int> backlog)
    : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  // The zeroed port asks the system for a free one; getsockname below reads back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (backlog && listen(m_fd, *backlog) != 0) ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    if (m_fd >= 0) ::close(m_fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  m_port = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(m_fd); }

LoopbackServer::LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server)
    : m_server(std::move(server)) {}

LoopbackServer::~LoopbackServer() {
  // A server that was never started has no thread. Otherwise stop() has to come before join(), as
  // it is what makes listen_after_bind return.
  if (m_thread.joinable()) {
    m_server->stop();
    m_thread.join();
  }
}

void LoopbackServer::start() {
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("cannot bind a loopback port");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void SlowBody::serve(httplib::Response& res) {
  // The provider captures `this` and runs after serve() has returned, so the SlowBody must outlive
  // the response.
  res.set_chunked_content_provider(
      "application/octet-stream", [this, deadline = std::chrono::steady_clock::time_point{}](
                                      std::size_t offset, httplib::DataSink& sink) mutable {
        constexpr std::size_t PIECE = 128;
        if (!m_started) deadline = std::chrono::steady_clock::now() + m_bound;
        m_started = true;
        const std::size_t left = m_bytes.size() - offset;
        // Without a release, a body of 300 bytes goes out as 128, 128 and 44: the last piece is
        // sent by the code below because no more than PIECE is left.
        if (left > PIECE && !m_released && std::chrono::steady_clock::now() < deadline) {
          sink.write(m_bytes.data() + offset, PIECE);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return true;
        }
        m_finished = true;
        if (left > 0) sink.write(m_bytes.data() + offset, left);
        sink.done();
        return true;
      });
}

std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(platform::TEMPORARY_PREFIX) &&
        name.ends_with(platform::TEMPORARY_SUFFIX)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> keptDownloadsIn(const fs::path& folder) {
  std::vector<std::string> names = temporariesIn(folder);
  std::erase_if(names, [](const std::string& name) {
    return !name.starts_with(std::string(platform::TEMPORARY_PREFIX) +
                             std::string(platform::PARTIAL_MARK));
  });
  return names;
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The i / 251 term breaks the repeat every 256 positions that i * seed alone would have: with
  // seed 131, position 0 holds 0 and position 256 holds 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed + i / 251) & 0xff);
  return bytes;
}

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // The + 1 gives seed 0 a state of 1; from a state of 0 the shifts and xors below would yield
  // only zeros.
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return bytes;
}

}  // namespace testsupport
