// What the platform tests share on every system: a temporary working folder, whole-file reads,
// and the recording stand-in client (child.cpp) started from that folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_files.h"

namespace platformtest {

namespace fs = std::filesystem;

// Runs each test in a fresh folder of its own, made the working directory for the test and
// removed afterwards.
using InTempFolder = testsupport::InTempDir;
using testsupport::readFile;
using testsupport::writeFile;

// A path from UTF-8 text, whatever the system's own encoding of names.
fs::path u8path(std::string_view text);
// The names in a folder, sorted, in UTF-8.
std::vector<std::string> namesIn(const fs::path& folder);

// Copies the recording client into the working directory under `name`.
void installChild(const fs::path& name);
// What the client recorded: the items of child-arguments (or another record) split at NUL bytes.
std::vector<std::string> recordedItems(const std::string& record = "child-arguments");
platform::ProcessId recordedPid();
// Removes what an earlier run of the client recorded.
void clearRecords();

// The client started through platform::runProgram on a thread of its own and kept running
// until release(): child-hold exists until then. The destructor releases and waits for it.
class HeldChild {
 public:
  HeldChild(std::string program, std::vector<std::string> arguments);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  // Waits until the client has recorded its process id; fails the test (and returns 0) when it
  // does not within a generous while.
  platform::ProcessId waitUntilStarted();
  // Whether runProgram has returned.
  bool returned() const { return m_returned; }
  // Lets the client end and waits for runProgram; returns what it returned.
  bool release();

 private:
  std::atomic<bool> m_returned{false};
  bool m_result = false;
  std::thread m_thread;
};

}  // namespace platformtest
