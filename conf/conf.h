// The launcher's shared configuration: fixed texts, the build-time settings and the server list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conf/settings.h"

namespace conf {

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

// One server: the fields of one line of servers.dat or customservers.ini, as bytes.
using ServerEntry = std::vector<std::string>;

// The servers the registry window offers; row i of its list shows entry i.
extern std::vector<ServerEntry> server_list;

// The update base address (ends in "/"). Set from the build-time setting; the test
// suite points it at its own loopback server. Nothing a user controls changes it.
extern std::string update_url;

// The release keys, as the build-time setting RELEASE_KEY gives them; the test suite sets its
// own. Not empty: the manifest and the server list are taken only with a signature of one of
// these keys (signed mode). Nothing a user controls changes it.
extern std::string release_keys;

// Whether the launcher runs in signed mode: release_keys holds more than white space.
bool signedMode();

// The update base address followed by a file name.
std::string remoteFile(std::string_view name);

}  // namespace conf
