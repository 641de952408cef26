// Text as Windows takes it: UTF-16 converted from UTF-8, and the system's own error messages.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// `text` decoded as UTF-8; none when it is no valid UTF-8 (or holds a NUL byte).
std::optional<std::wstring> strictWide(std::string_view text);
// `text` decoded as UTF-8, each byte that is no part of a valid sequence becoming U+FFFD.
std::wstring lenientWide(std::string_view text);
// UTF-16 as UTF-8, an unpaired surrogate becoming U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for an error code such as GetLastError() returns, as UTF-8 without the
// line end; the code in figures when the system has no message for it.
std::string errorText(DWORD code);

}  // namespace platform::win32
