// The properties of a game-file name that more than one fuzz target asserts, checked against
// rules written apart from the launcher's and against libcurl's reading of the address.
#pragma once

#include <string_view>

namespace fuzzcheck {

// Checks what the launcher relies on for any name it may meet in a manifest line:
// - updater::nameProblem() takes `name` exactly when the name rules take it (written apart here
//   from the launcher's check), on a system that can hold the name;
// - a name it takes stays inside the game directory: it does not start with a separator or a
//   drive letter, has no ".." component, resolves lexically to a file inside the directory (with
//   "/" and "\" both as separators), holds no control byte, no comma and no "\", has no
//   component over 255 bytes and is at most 4096 bytes long;
// - updater::encodeForUrl() gives only bytes that may stand in a URL path, with every other byte
//   as "%XX", and decodes back to the name; joined to the update base address by
//   appending it (as the settings do), a name that is taken gives an address that libcurl reads
//   with the base's scheme, host and port, a path under the base's path, and no query or fragment;
// - the line the manifest tool writes for a name it takes is a line the pass works on, with that
//   name and the size, MD5 and SHA-256 written.
void checkName(std::string_view name);

}  // namespace fuzzcheck
