// The Windows half of platform/secret_file.h. The name is UTF-8 and goes to the system as UTF-16.
#include "platform/secret_file.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/files.h"
#include "platform/win32/text.h"

namespace platform {

void writeSecretFile(const std::string& name, std::string_view bytes) {
  auto fail = [&](const std::string& what) {
    return FileError(name, "cannot write " + name + ": " + what);
  };
  const std::optional<std::wstring> wide = win32::strictWide(name);
  if (!wide) throw fail("the name is no UTF-8 text");
  // CREATE_NEW refuses every existing name, a link too. A new file takes the access rights of
  // its folder.
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    throw fail(code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? "it exists already"
                                                                         : win32::errorText(code));
  }
  std::string_view rest = bytes;
  DWORD error = 0;
  while (!rest.empty() && error == 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, rest.data(), piece, &written, nullptr)) {
      error = ::GetLastError();
    } else {
      rest.remove_prefix(written);
    }
  }
  if (!::CloseHandle(file) && error == 0) error = ::GetLastError();
  if (error != 0) {
    ::DeleteFileW(wide->c_str());
    throw fail(win32::errorText(error));
  }
}

}  // namespace platform
