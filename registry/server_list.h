// Putting the server list together from its two files, and what the window needs of an entry.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "registry/server_line.h"
#include "settings/settings.h"

namespace registry {

// The one entry listed in place of the public list when that cannot be got:
// "0", "Corvin Hollow", settings.defaultServer, "?", "?", "1".
ServerEntry defaultEntry(const settings::Settings& settings);

// Fetches servers.dat from the update server with the server-list agent (at most
// settings.limits.serverListBytes, within smallFileDeadline), stores the answer's body (an
// error page's too) as servers.dat in the working directory, then reads the stored copy and
// appends its entries to `into`. In signed mode (settings.signedMode()) the answer is stored only
// with servers.dat.sig, a signature of one of the release keys over the name servers.dat and its
// exact bytes (signing::verifySignature). With mirrors, the list (and its signature) comes from
// the first of settings.sources() that serves one that passes every check: a source that fails
// in a way another may mend (an answer past its bound too) or past its deadline, answers with an
// error status or an HTML page, or serves a list that is refused leaves it to the next, and one
// that went silent is asked once more after the others. Only when no source served one: the refusal
// that tells most (a bad signature before a list of the wrong form before a missing signature),
// else the last error status or HTML page, taken as a single source's answer is, else the last
// failure. Throws pullkit::FetchError when a fetch fails, ServerListError naming the reason when
// the signature is missing, malformed or wrong (in both cases servers.dat is left as it was), and
// ServerListError when the list is refused (too many lines; servers.dat is left as it was then)
// or when the file cannot be stored or read back.
// Once `stop` is requested, the fetches end where they are with pullkit::FetchError
// (FetchFailure::Stopped), and servers.dat is left as it was unless it was being replaced.
void appendPublicServers(const settings::Settings& settings,
                         std::vector<registry::ServerEntry>& into, std::stop_token stop = {});

// Appends the entries of customservers.ini to `into`. A missing or unreadable file is no
// failure: whatever was read before the failure stays appended, and nothing is reported.
void appendPrivateServers(const settings::Limits& limits, std::vector<ServerEntry>& into);

// Replaces `file` with `bytes` in text mode, written whole (platform/files.h), so that `file` is
// either the old content or the new, never a part.
// Throws ServerListError; the temporary file is removed then.
void replaceFile(const std::filesystem::path& file, std::string_view bytes);

// The bytes a list row shows for an entry: field 2, or the only field of a line without a comma.
const std::string& rowField(const ServerEntry& entry);

// Why a listed entry cannot be started, or nothing when it can: it has fewer than six fields, or
// its address (field 3) or last argument (field 6) begins with "-", which the game client would
// read as an option rather than as a server.
std::optional<std::string> entryProblem(const ServerEntry& entry);
// Why a typed private address cannot be started, or nothing: it begins with "-".
std::optional<std::string> addressProblem(std::string_view address);

// The game client's three arguments for a listed entry without a problem: "mcache", field 3 and
// field 6.
std::vector<std::string> listedServerArguments(const ServerEntry& entry);

// The game client's three arguments for a private server just entered: "Custom", the address, "1".
std::vector<std::string> privateServerArguments(const std::string& address);

// Appends "0,<name>,<address>,0,0,1" and a line feed to customservers.ini (append mode, text,
// created when missing), with a line feed ahead of it when the file's last line lacks its own.
// Nothing is checked beyond ASCII: commas and spaces go in as typed.
// Throws ServerListError when name or address holds a byte outside ASCII (nothing is written
// then), or when the file is no regular file or cannot be opened or written.
void appendPrivateServer(std::string_view name, std::string_view address);

}  // namespace registry
