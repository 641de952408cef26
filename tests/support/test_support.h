// Fixtures shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

namespace testsupport {

// Runs each test in a fresh temporary directory, made the working directory for the test and
// removed afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir;

 private:
  std::filesystem::path m_previous;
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

// Writes bytes to a file, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// The whole content of a file; fails the test when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
