// The launcher's fixed names and texts: the files of the game directory, the agents of its
// requests, the signature files' suffix and the command-line arguments.
#pragma once

#include <string_view>

namespace names {

// The version text: the agent of every request of the update pass.
inline constexpr std::string_view VERSION = "Brannix/1.0";
// The agent of the server-list request.
inline constexpr std::string_view SERVER_LIST_AGENT = "Melvar1.0";

inline constexpr std::string_view MANIFEST_FILE = "version.dat";
inline constexpr std::string_view LAUNCHER_FILE = "brannix.exe";
inline constexpr std::string_view PATCH_BIN_FILE = "patch.bin";
inline constexpr std::string_view PATCH_BAT_FILE = "patch.bat";
inline constexpr std::string_view SERVER_LIST_FILE = "servers.dat";
// What a signature file's name adds to the name of the file it signs.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".sig";
inline constexpr std::string_view CUSTOM_SERVERS_FILE = "customservers.ini";
inline constexpr std::string_view CLIENT_FILE = "talvori.bin";
// The digests the update pass remembers from one start to the next; deleting it is safe.
inline constexpr std::string_view DIGEST_MEMORY_FILE = "brannix-digests.dat";
// A command-line argument the launcher reads: check every file by reading it, as if nothing were
// remembered.
inline constexpr std::string_view VERIFY_ARGUMENT = "--verify";
// "--report FILE": show the end of FILE (the report of a failed run, which the start script
// keeps) in a message box, and end; nothing else runs.
inline constexpr std::string_view REPORT_ARGUMENT = "--report";

}  // namespace names
