#include "tests/platform/platform_test_support.h"

#include <algorithm>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platformtest {

namespace {

// The folder of the running test program, where the build puts the client beside it.
fs::path ownFolder() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  // The call returns the number of characters written without the closing NUL, so the resize cuts
  // the buffer down to the path.
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

}  // namespace

fs::path u8path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void installChild(const fs::path& name) {
  fs::copy_file(ownFolder() / PLATFORM_CHILD_NAME, name, fs::copy_options::overwrite_existing);
}

std::vector<std::string> recordedItems(const std::string& record) {
  const std::string bytes = readFile(record);
  std::vector<std::string> items;
  std::size_t start = 0;
  // Items are ended by a NUL, not separated by it: "a\0\0" gives "a" and an empty item, while an
  // empty record gives no items.
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    items.push_back(bytes.substr(start, end - start));
  }
  if (start != bytes.size()) ADD_FAILURE() << record << " does not end in a NUL byte";
  return items;
}

platform::ProcessId recordedPid() { return std::stoull(readFile("child-pid")); }

void clearRecords() {
  for (const char* name : {"child-arguments", "child-arguments-shell", "child-pid", "child-ended",
                           "child-hold", "child-exit"}) {
    fs::remove(name);
  }
}

HeldChild::HeldChild(std::string program, std::vector<std::string> arguments) {
  // Must exist before the thread starts, or the client could end at once.
  writeFile("child-hold", "");
  m_thread = std::thread([this, program = std::move(program), arguments = std::move(arguments)] {
    m_result = platform::runProgram(program, arguments);
    m_returned = true;
  });
}

HeldChild::~HeldChild() { release(); }

platform::ProcessId HeldChild::waitUntilStarted() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists("child-pid")) {
    // A run that has already returned will write no process id any more, so the wait need not last
    // its 60 seconds.
    if (m_returned || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the client did not start";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return recordedPid();
}

bool HeldChild::release() {
  std::error_code ignored;
  // The removal comes before the join, which would otherwise wait for a client that is still held.
  // m_result is read only after the join. A second call, as from the destructor, finds nothing to
  // do and returns the same result.
  fs::remove("child-hold", ignored);
  if (m_thread.joinable()) m_thread.join();
  return m_result;
}

}  // namespace platformtest
