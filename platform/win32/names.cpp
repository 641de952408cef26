// The Windows half of platform/names.h.
#include "platform/names.h"

namespace platform {

bool isNameUsableHere(std::string_view name) { return isNameUsableOnWindows(name); }

}  // namespace platform
