// What names this system can hold as files.
#pragma once

#include <string_view>

namespace platform {

// Whether this system can hold a file under `name`, a relative path with "/" or "\" between its
// components. On POSIX every such name can. On Windows the name must be UTF-8 (it goes to the
// system as UTF-16), and a component cannot be a reserved device name (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9, also COM and LPT with a superscript 1, 2 or 3, in any
// letter case, with or without an extension), end in a dot or a blank, or hold a control
// character or any of < > : " | ? *.
bool isNameUsableHere(std::string_view name);

// Whether Windows can hold a file under `name` (the rule above), on any system: the manifest
// tool refuses to list what a launcher on Windows would skip, wherever the tool runs.
bool isNameUsableOnWindows(std::string_view name);

}  // namespace platform
