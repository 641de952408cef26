/*
 * Runs a proxy as a child process and changes the proxy variables of the test process itself. The
 * TinyProxy constructor hands free ports to startOn, which writes the configuration, forks, and
 * polls until the child listens or ends. The log file shows both readiness and later requests.
 * stop ends and reaps the child; m_pid is -1 while there is none. ProxyEnvironment works apart
 * from this, saving a variable before its first change.
 */
#include "tests/pullkit/tiny_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace proxytest {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// How long tinyproxy gets to come up, and to end once told to.
constexpr milliseconds START_BOUND{10000};
constexpr milliseconds STOP_BOUND{5000};
// Ports tried when the one picked is taken before tinyproxy binds it.
constexpr int PORT_TRIES = 5;
// What tinyproxy logs once it listens.
constexpr const char* READY_LINE = "Accepting connections";

// tinyproxy's path: on PATH, or where Debian's packages put it.
std::string findTinyproxy() {
  // Folders on PATH come first, so a tinyproxy there wins over the two fixed places.
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string folder; std::getline(in, folder, ':');) {
      if (!folder.empty()) folders.emplace_back(folder);
    }
  }
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/usr/bin");
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / "tinyproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(
      "tinyproxy is not installed (looked on PATH, in /usr/sbin and /usr/bin): the proxy tests "
      "need it; scripts/deps installs it (Debian package tinyproxy-bin)");
}

// A file that cannot be opened reads as an empty string, which startOn needs while tinyproxy has
// not created its log yet.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort() { return testsupport::LoopbackSocket().port(); }

const std::vector<std::string> PROXY_VARIABLES = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                  "no_proxy",    "NO_PROXY"};

}  // namespace

TinyProxy::TinyProxy(const fs::path& dir)
    : m_program(findTinyproxy()),
      m_config(dir / "tinyproxy.conf"),
      m_logFile(dir / "tinyproxy.log"),
      m_output(dir / "tinyproxy.out") {
  for (int tried = 0; tried < PORT_TRIES; ++tried) {
    // Only a child that ended by itself leads to another port; a failed exec or a timeout throws
    // out of the loop.
    if (startOn(freePort())) return;
  }
  throw std::runtime_error("tinyproxy did not come up on any of " + std::to_string(PORT_TRIES) +
                           " ports; it said: " + contentOf(m_output));
}

TinyProxy::~TinyProxy() { stop(); }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::string TinyProxy::log() const { return contentOf(m_logFile); }

bool TinyProxy::startOn(int port) {
  {
    // The inner block closes the file, and so flushes it, before tinyproxy reads it.
    std::ofstream config(m_config, std::ios::trunc);
    config << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n"
           << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << m_logFile.string() << "\"\n"
           << "ViaProxyName \"" << VIA_NAME << "\"\n";
    if (!config) throw std::runtime_error("cannot write " + m_config.string());
  }
  // A log left by an earlier try could already hold READY_LINE and make the new child look ready
  // too soon.
  fs::remove(m_logFile);
  // Everything the child uses is made before it is forked.
  std::vector<std::string> args = {m_program, "-d", "-c", m_config.string()};
  // These pointers lead into the strings of args, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string output = m_output.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork for tinyproxy");
  if (pid == 0) {
    // Ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(126);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  m_pid = pid;
  m_port = port;

  const Clock::time_point end = Clock::now() + START_BOUND;
  while (Clock::now() < end) {
    int status = 0;
    // Zero means the child still runs. Its own pid means it ended and is now reaped, so m_pid is
    // cleared before stop could signal a reused number.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      // The child code above exits with 126 or 127 itself, where another port would not help. So
      // 127 throws, while an exit with 1 or death by a signal returns false.
      if (WIFEXITED(status) && WEXITSTATUS(status) >= 126) {
        throw std::runtime_error("cannot run " + m_program);
      }
      return false;  // it could not listen there
    }
    // A connection alone could be answered by another process that took the port, so this child's
    // log must confirm it too.
    if (log().find(READY_LINE) != std::string::npos && accepts(port)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // When the constructor throws, the destructor does not run, so the child has to be ended here.
  stop();
  throw std::runtime_error("tinyproxy did not accept connections within " +
                           std::to_string(START_BOUND.count()) +
                           " ms; it said: " + contentOf(m_output) + log());
}

void TinyProxy::stop() noexcept {
  // Allows repeated calls, and keeps 0 or -1 from kill, which would signal a whole group of
  // processes.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  const Clock::time_point end = Clock::now() + STOP_BOUND;
  int status = 0;
  while (::waitpid(m_pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  m_pid = -1;
}

ProxyEnvironment::ProxyEnvironment() {
  for (const std::string& name : PROXY_VARIABLES) {
    const char* value = std::getenv(name.c_str());
    // An absent value marks a variable that was unset, as distinct from one set to an empty
    // string.
    m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name.c_str());
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const std::string& name, const std::string& value) {
  // Only the first change of a name saves its value: after two calls for the same name, the
  // destructor still restores what stood before the first.
  if (!m_saved.contains(name)) {
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace proxytest
