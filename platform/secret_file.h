// A file for its owner's eyes alone, such as a private key. One file per system (posix/,
// win32/).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Creates `name` readable and writable by its owner alone (on Windows: with the access rights
// its folder gives new files) and writes `bytes` into it. An existing name, a link too, is
// refused rather than overwritten. Throws FileError (platform/files.h) with "cannot write NAME:
// WHY"; a partly written file is removed.
void writeSecretFile(const std::string& name, std::string_view bytes);

}  // namespace platform
