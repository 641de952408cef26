// The names Windows can hold, a rule of text alone: the Windows half of isNameUsableHere() and
// the manifest tool on every system use it.
#include "platform/names.h"

#include <array>
#include <string>

namespace platform {

namespace {

// The DOS device names, which Windows resolves to a device in every folder. The superscript
// digits (UTF-8 here) count as digits for COM and LPT.
constexpr std::array<std::string_view, 30> DEVICE_NAMES = {
    "CON",         "PRN",         "AUX",         "NUL",         "CONIN$",      "CONOUT$",
    "COM1",        "COM2",        "COM3",        "COM4",        "COM5",        "COM6",
    "COM7",        "COM8",        "COM9",        "LPT1",        "LPT2",        "LPT3",
    "LPT4",        "LPT5",        "LPT6",        "LPT7",        "LPT8",        "LPT9",
    "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};

bool isDeviceName(std::string_view component) {
  // Windows compares what stands before the first dot, blanks at its end removed.
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view device : DEVICE_NAMES) {
    if (base == device) return true;
  }
  return false;
}

bool isComponentUsable(std::string_view component) {
  if (component.empty()) return true;  // "a//b" is "a/b"
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  if (component.back() == '.' || component.back() == ' ') return false;
  return !isDeviceName(component);
}

// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF),
// which is what goes to UTF-16 unchanged.
bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t point = 0, least = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return false;
      point = (point << 6) | (byte(at + i) & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

}  // namespace

bool isNameUsableOnWindows(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || !isUtf8(name)) return false;
  for (;;) {
    const std::size_t separator = name.find_first_of("/\\");
    if (!isComponentUsable(name.substr(0, separator))) return false;
    if (separator == std::string_view::npos) return true;
    name.remove_prefix(separator + 1);
  }
}

}  // namespace platform
