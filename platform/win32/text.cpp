/*
 * Converts between UTF-8 and UTF-16 and turns system error codes into messages. Each conversion
 * asks Windows for the length first and then fills a string of that size. strictWide and
 * lenientWide share toWide and differ in the flag that makes invalid input an error; errorText
 * sends the system's message through narrow.
 */
#include "platform/win32/text.h"

#include <climits>
#include <memory>

namespace platform::win32 {

namespace {

std::optional<std::wstring> toWide(std::string_view text, DWORD flags) {
  // MultiByteToWideChar reports a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), length) != length) {
    return std::nullopt;
  }
  return wide;
}

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

}  // namespace

std::optional<std::wstring> strictWide(std::string_view text) {
  // System calls read a name up to its first NUL, so "a\0b" would silently mean "a".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return toWide(text, MB_ERR_INVALID_CHARS);
}

// Text longer than INT_MAX bytes comes back empty.
std::wstring lenientWide(std::string_view text) { return toWide(text, 0).value_or(L""); }

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocated the buffer, which must be released with LocalFree. On failure it
  // stays null and the deleter does not run.
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "system error " + std::to_string(code) : text;
}

}  // namespace platform::win32
