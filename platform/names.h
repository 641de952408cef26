// What names this system can hold as files.
#pragma once

#include <string_view>

namespace platform {

// Whether this system can hold a file under `name`, a relative path with "/" or "\" between its
// components. On POSIX every such name can. On Windows a component cannot be a reserved device
// name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any letter case, with or without an
// extension), end in a dot or a blank, or hold any of < > : " | ? *.
bool isNameUsableHere(std::string_view name);

}  // namespace platform
