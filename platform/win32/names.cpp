// The Windows half of platform/names.h.
#include "platform/names.h"

#include <array>
#include <string>

#include "platform/win32/text.h"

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

}  // namespace

bool isNameUsableHere(std::string_view name) {
  if (!win32::strictWide(name)) return false;
  for (;;) {
    const std::size_t separator = name.find_first_of("/\\");
    if (!isComponentUsable(name.substr(0, separator))) return false;
    if (separator == std::string_view::npos) return true;
    name.remove_prefix(separator + 1);
  }
}

}  // namespace platform
