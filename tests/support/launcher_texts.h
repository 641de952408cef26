// What the real launcher shows first, for the suites that run it or its windows and compare
// what it prints.
#pragma once

#include <string>

namespace testsupport {

// The title of the registry window.
inline constexpr const char* REGISTRY_TITLE = "Brannix Registry";

// The first progress lines of a pass: the check under way with the launcher's agent, then the
// blank line.
inline const std::string CHECKING =
    "Currently checking to verify that your client is up to date...Brannix/1.0\n \n";

}  // namespace testsupport
