// Starting the game client and waiting for it.
#pragma once

#include <string>
#include <vector>

namespace registry {

// Starts talvori.bin from the working directory with `arguments` as separate arguments (passed
// as bytes, no shell, no search path) and waits until it has ended, blocking the calling thread
// without handling any events. The client's exit status is ignored.
// Returns false when the client cannot be started: the file is missing, is a directory, is not
// executable or is no program the system can run (it is never handed to a shell instead).
bool runClient(const std::vector<std::string>& arguments);

}  // namespace registry
