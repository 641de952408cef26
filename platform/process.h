// Processes: starting the game client, and whether a process still exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::uint64_t;

ProcessId currentProcessId();
// Whether a process with this id exists now (on POSIX: also one of another user).
bool processExists(ProcessId id);

// Starts the program file `program` from the working directory (never through a search path or
// a command interpreter) with `arguments` as separate arguments, and waits until it has ended,
// blocking the calling thread without handling any events. Its exit status is ignored.
// An argument ends at its first NUL byte. On Windows the names and arguments are UTF-8 and reach
// the program as UTF-16 (a byte that is no part of a UTF-8 sequence becoming U+FFFD), quoted so
// that the C runtime and CommandLineToArgvW split them as they were given; a program file named
// *.bat or *.cmd, which Windows would hand to its command interpreter, is not started.
// Returns false only when the process could not be created: the file is missing, is a
// directory, is not executable or is no program the system can run.
bool runProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform
