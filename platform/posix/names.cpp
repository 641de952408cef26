// The POSIX half of platform/names.h: every relative name can be held.
#include "platform/names.h"

namespace platform {

bool isNameUsableHere(std::string_view /*name*/) { return true; }

}  // namespace platform
