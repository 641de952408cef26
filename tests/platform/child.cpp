// A stand-in for the game client: records what it was started with in its working directory.
//   child-arguments        its arguments after the program name, each followed by a NUL byte
//                          (on Windows: as the C runtime split them, in UTF-8)
//   child-arguments-shell  on Windows: as CommandLineToArgvW splits the command line
//   child-pid              its process id
// then waits while a file child-hold exists, writes child-ended, and exits with the status
// written in child-exit (0 without it).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Written under another name first, so that a reader never sees half of it.
void record(const fs::path& name, const std::string& bytes) {
  const fs::path part = name.string() + ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(part, name);
}

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::string joined(int count, wchar_t** arguments) {
  std::string bytes;
  for (int i = 1; i < count; ++i) bytes += utf8(arguments[i]) + '\0';
  return bytes;
}
#endif

int finish() {
  record("child-pid", std::to_string(
#ifdef _WIN32
                          ::GetCurrentProcessId()
#else
                          ::getpid()
#endif
                              ));
  while (fs::exists("child-hold")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  record("child-ended", "");
  int status = 0;
  std::ifstream("child-exit") >> status;
  return status;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  record("child-arguments", joined(argc, argv));
  int count = 0;
  wchar_t** const split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  record("child-arguments-shell", split != nullptr ? joined(count, split) : "(failed)");
  ::LocalFree(split);
  return finish();
}
#else
int main(int argc, char** argv) {
  std::string bytes;
  for (int i = 1; i < argc; ++i) bytes += std::string(argv[i]) + '\0';
  record("child-arguments", bytes);
  return finish();
}
#endif
