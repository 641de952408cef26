// Running the real launcher in tests: a child process with its output captured, and the
// top-level windows it shows on the (virtual) X display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program started in a directory, its standard output and standard error written to files
// beside nothing else; killed on destruction if still running.
class ChildProcess {
 public:
  // Starts `argv` in `dir` with the current environment plus `env` (a value of nullopt unsets).
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status once the process has ended within `timeout`; nullopt if it still runs.
  // A process ended by a signal reports 128 plus the signal's number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::filesystem::path m_outFile;
  std::filesystem::path m_errFile;
};

// A window manager (openbox) on the display while this lives, so that top-level windows are
// framed as on a desktop: the frame's size is learnt only after a window was sized and shown.
class WindowManager {
 public:
  // Starts it and waits until it manages the display. Throws std::runtime_error when it does
  // not within `timeout` (scripts/deps installs openbox).
  explicit WindowManager(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  ChildProcess m_process;
};

// The command that starts the launcher as the tests drive it: `driver` (the native test build),
// or the build that BRANNIX_E2E_LAUNCHER names (the Windows one), started through the program
// BRANNIX_E2E_RUNNER names when that is set (Wine's loader).
std::vector<std::string> launcherCommand(const std::string& driver);
// The game client to start from a launcher that BRANNIX_E2E_LAUNCHER names: the program that
// BRANNIX_E2E_CLIENT names, built for the same system (tests/windows/test_client.cpp); nullopt
// for the native launcher, which starts a shell script.
std::optional<std::filesystem::path> otherSystemClient();

// `text` as the launcher under test writes it in text mode (its standard output, servers.dat):
// each line feed after a carriage return for the Windows build (BRANNIX_E2E_LAUNCHER), unchanged
// for the native one.
std::string launcherText(const std::string& text);

// Polls `done` every 20 ms until it holds or `timeout` passes; returns its last answer.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The visible X windows of process `pid` whose title is exactly `title`.
std::vector<std::string> windowsTitled(pid_t pid, const std::string& title);
// The visible X windows of any process whose title is exactly `title`.
std::vector<std::string> windowsTitled(const std::string& title);
// The one visible window of process `pid` titled `title`, once it is on the screen; empty when
// none came within `timeout`, or more than one did.
std::string waitForWindow(pid_t pid, const std::string& title,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Asks a window to close, as the close box of its frame does.
void closeWindow(const std::string& window);
// Sends the window the window manager's "are you alive" ping; whether its program answered
// within `timeout`. A desktop offers to end a program that does not answer.
bool answersPing(const std::string& window,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
