// The Windows half of platform/process.h.
#include "platform/process.h"

#include <windows.h>

#include <memory>
#include <optional>

#include "platform/win32/text.h"

namespace platform {

namespace {

struct CloseHandleDeleter {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseHandleDeleter>;

// Appends one argument to a command line so that the C runtime's start-up code and
// CommandLineToArgvW both give it back unchanged: quoted when it is empty or holds a blank or a
// quote; inside the quotes, a quote is preceded by a backslash and the backslashes before a quote
// (or before the closing quote) are doubled. Backslashes elsewhere stand for themselves.
void appendArgument(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// CreateProcessW hands a file whose name ends in .bat or .cmd to the command interpreter.
bool runsThroughInterpreter(std::wstring_view path) {
  while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.remove_suffix(1);
  if (path.size() < 4) return false;
  std::wstring extension(path.substr(path.size() - 4));
  for (wchar_t& c : extension) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return extension == L".bat" || extension == L".cmd";
}

}  // namespace

ProcessId currentProcessId() { return ::GetCurrentProcessId(); }

bool processExists(ProcessId id) {
  const auto pid = static_cast<DWORD>(id);
  if (pid == 0 || pid != id) return false;
  if (const OwnedHandle process{::OpenProcess(SYNCHRONIZE, FALSE, pid)}) {
    // An ended process stays openable while anyone holds a handle to it.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  }
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  if (const OwnedHandle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)}) {
    DWORD status = 0;
    return ::GetExitCodeProcess(process.get(), &status) == 0 || status == STILL_ACTIVE;
  }
  return true;  // it exists, but belongs to someone who lets us ask nothing
}

bool runProgram(const std::string& program, const std::vector<std::string>& arguments) {
  // Given as the application name, the file is taken relative to the working directory only:
  // no search path, no added extension. A name with a quote cannot exist on Windows.
  const std::optional<std::wstring> path = win32::strictWide(program);
  if (!path || path->empty() || path->find(L'"') != std::wstring::npos ||
      runsThroughInterpreter(*path)) {
    return false;
  }
  // The program's own name is parsed apart from the arguments: up to the closing quote, with no
  // backslash rules.
  std::wstring line = L"\"" + *path + L"\"";
  for (const std::string& argument : arguments) {
    line += L' ';
    appendArgument(line, win32::lenientWide(argument.c_str()));  // up to a NUL, as on POSIX
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &created)) {
    return false;
  }
  const OwnedHandle process{created.hProcess};
  const OwnedHandle thread{created.hThread};
  ::WaitForSingleObject(process.get(), INFINITE);
  return true;
}

}  // namespace platform
