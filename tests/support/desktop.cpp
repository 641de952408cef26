/*
 * Starts programs with fork and exec, captures their output in files under /tmp, and finds, closes
 * and pings X windows by running command-line tools. ChildProcess is the base: WindowManager holds
 * one, and its pid narrows a window search to one program. Waiting is done by polling every 20 ms
 * against a steady-clock deadline. Environment variables switch the launcher helpers from the
 * native driver to another build.
 */
#include "tests/support/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output of a command run through popen; the arguments are ours, never outside input.
std::string capture(const std::string& command) {
  // A shell that cannot start and a command that prints nothing both give an empty string; the
  // exit status is dropped.
  std::string result;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe))
      result.append(buf.data(), n);
    pclose(pipe);
  }
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                           const std::map<std::string, std::optional<std::string>>& env) {
  static int counter = 0;
  // The pid separates test programs running at once and the counter separates children of one
  // program, for example "-4711-0" and "-4711-1".
  const std::string stem =
      "/tmp/brannix-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  m_outFile = stem + ".out";
  m_errFile = stem + ".err";
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // From here to execv this is the child. Its failures leave through _exit, so the test
    // program's exit handlers and buffered output do not run twice; the parent sees them only as
    // status 127.
    int out = open(m_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(m_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Changed after the fork, so the test program's own environment stays as it was.
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // execv needs a null-terminated array and does not search PATH, so argv[0] has to be a path; a
    // relative one is resolved in `dir`.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // running() also collects a child that has ended, so the signal goes only to a pid that is still
  // this child's. The waitpid after it keeps the killed child from staying a zombie.
  if (running()) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove(m_outFile, ignored);
  std::filesystem::remove(m_errFile, ignored);
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // waitpid yields a child's status only once, so it is kept in m_status and later calls answer
  // from there. A timeout of zero still makes one check.
  while (!m_status) {
    int status = 0;
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // For example, exit code 3 gives 3, and a child ended by SIGKILL (9) gives 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return m_status;
}

std::string ChildProcess::out() const { return slurp(m_outFile); }
std::string ChildProcess::err() const { return slurp(m_errFile); }

std::vector<std::string> launcherCommand(const std::string& driver) {
  const char* launcher = std::getenv("BRANNIX_E2E_LAUNCHER");
  // A variable that is set but empty counts as unset.
  if (launcher == nullptr || *launcher == '\0') return {driver};
  const char* runner = std::getenv("BRANNIX_E2E_RUNNER");
  if (runner == nullptr || *runner == '\0') return {launcher};
  return {runner, launcher};
}

std::optional<std::filesystem::path> otherSystemClient() {
  const char* launcher = std::getenv("BRANNIX_E2E_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') return std::nullopt;
  const char* client = std::getenv("BRANNIX_E2E_CLIENT");
  if (client == nullptr || *client == '\0') {
    // Returning nullopt here would pass for the native launcher and make the test start the wrong
    // kind of client.
    throw std::runtime_error("BRANNIX_E2E_LAUNCHER is set without BRANNIX_E2E_CLIENT");
  }
  return std::filesystem::path(client);
}

std::string launcherText(const std::string& text) {
  const char* launcher = std::getenv("BRANNIX_E2E_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') return text;
  std::string windows;
  for (const char c : text) {
    // "a\nb\n" becomes "a\r\nb\r\n".
    if (c == '\n') windows += '\r';
    windows += c;
  }
  return windows;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Asks once more, as the condition may have come true during the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// env looks openbox up in PATH. If the body throws, the finished member m_process is still
// destroyed, which ends the manager.
WindowManager::WindowManager(std::chrono::milliseconds timeout)
    : m_process({"/usr/bin/env", "openbox", "--sm-disable"},
                std::filesystem::temp_directory_path()) {
  // A manager names itself on a window that the root window points to; the pointer outlives a
  // manager that ended, the window does not.
  const bool managing = waitUntil(
      [] {
        return capture(
                   "xprop -id \"$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                   "sed -n 's/.*# //p')\" _NET_WM_NAME 2>/dev/null")
                   .find("\"Openbox\"") != std::string::npos;
      },
      timeout);
  // The query alone would also be satisfied by another openbox already on the display, while the
  // one started here had given up.
  if (!managing || !m_process.running()) {
    throw std::runtime_error("no window manager manages the display: " + m_process.err());
  }
}

namespace {

// A search walks every window of the display; one that another program destroys meanwhile ends
// it with an X error and no result. Such a search is made again.
std::vector<std::string> searchWindows(const std::string& criteria) {
  constexpr int TRIES = 20;
  std::vector<std::string> result;
  for (int tries = 1;; ++tries) {
    // Error text is merged into the output, where any word that is not a plain number marks the
    // search as failed. No output at all is a valid result: no window matches.
    std::istringstream words(capture("xdotool search --all --onlyvisible " + criteria + " 2>&1"));
    result.clear();
    bool failed = false;
    for (std::string word; words >> word;) {
      if (word.find_first_not_of("0123456789") != std::string::npos) failed = true;
      result.push_back(word);
    }
    if (!failed) return result;
    if (tries == TRIES) throw std::runtime_error("xdotool search keeps failing: " + criteria);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<std::string> windowsTitled(pid_t pid, const std::string& title) {
  // The title stands inside a quoted regular expression, so it must hold no single quote or
  // pattern characters.
  return searchWindows("--pid " + std::to_string(pid) + " --name '^" + title + "$'");
}

std::vector<std::string> windowsTitled(const std::string& title) {
  return searchWindows("--name '^" + title + "$'");
}

std::string waitForWindow(pid_t pid, const std::string& title, std::chrono::milliseconds timeout) {
  std::vector<std::string> found;
  waitUntil(
      [&] {
        found = windowsTitled(pid, title);
        return !found.empty();
      },
      timeout);
  return found.size() == 1 ? found.front() : std::string();
}

void closeWindow(const std::string& window) {
  std::string command = std::string(X_CLOSE_WINDOW) + " " + window;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot close window " + window);
}

bool answersPing(const std::string& window, std::chrono::milliseconds timeout) {
  std::string command =
      std::string(X_PING_WINDOW) + " " + window + " " + std::to_string(timeout.count());
  // A tool that cannot run counts as no answer.
  return std::system(command.c_str()) == 0;
}

}  // namespace testsupport
