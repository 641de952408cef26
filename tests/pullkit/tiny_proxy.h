// A real HTTP proxy for the tests: Debian's tinyproxy, run in the foreground on a free loopback
// port with a configuration of its own, and the proxy variables of the environment, set for a
// test and put back afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace proxytest {

// The name tinyproxy puts in the "Via" header of what it forwards.
inline constexpr const char* VIA_NAME = "brannix-test-proxy";

// A tinyproxy process listening on 127.0.0.1, taking clients from 127.0.0.1 only, logging every
// request to a file in `dir`. The constructor returns once it accepts connections; the destructor
// ends it. Throws std::runtime_error when tinyproxy is not installed (scripts/deps installs it) or
// does not come up.
class TinyProxy {
 public:
  explicit TinyProxy(const std::filesystem::path& dir);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT", as a proxy variable names it.
  std::string url() const;
  // What the proxy has logged so far: a "Request" line for each request it took, the request
  // line itself after it ("GET http://host:port/path HTTP/1.1", "CONNECT host:port HTTP/1.1").
  std::string log() const;

 private:
  // Starts tinyproxy on `port`; true once it accepts connections there, false when it ended
  // (the port was taken meanwhile). Throws std::runtime_error when it neither ends nor comes up.
  bool startOn(int port);
  void stop() noexcept;

  std::string m_program;
  std::filesystem::path m_config;
  std::filesystem::path m_logFile;
  std::filesystem::path m_output;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Clears every proxy variable libcurl reads (either case of http_proxy, https_proxy, all_proxy,
// no_proxy), so that a test sees only the ones it sets; the destructor puts back the environment
// as it was. Not for use while another thread may read the environment.
class ProxyEnvironment {
 public:
  ProxyEnvironment();
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace proxytest
