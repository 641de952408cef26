// The line format shared by servers.dat and customservers.ini, and reading such a file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/limits.h"

namespace registry {

// One server: the fields of one line of servers.dat or customservers.ini, as bytes.
using ServerEntry = std::vector<std::string>;

// A server-list file that could not be opened, read or written, or a line that cannot be
// written as ASCII.
class ServerListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line as an entry: spaces, tabs, carriage returns, line feeds, vertical tabs and form feeds
// are removed at both ends, then the rest is split at every comma, with no quoting. Fields keep
// their bytes, white space next to a comma included. An empty line gives one empty field.
ServerEntry parseServerLine(std::string_view line);

// Appends one entry per line of `bytes`, the content of the list file `name`, to `into` (a last
// line without a line end counts too; no bytes add nothing). Entries before a failure stay
// appended.
// Throws ServerListError naming `name` when the bytes are more than limits.serverListBytes or
// hold more lines than limits.serverListEntries.
void appendServerLines(std::string_view bytes, const std::string& name,
                       const settings::Limits& limits, std::vector<ServerEntry>& into);

// Reads a list file as text, line by line to its end, and appends one entry per line to `into`
// (a last line without a line end counts too; an empty file adds nothing). Entries read before
// a failure stay appended.
// Throws ServerListError when the file cannot be opened (only a regular file is) or fails while
// read, when it is larger than limits.serverListBytes, or when it has more lines than
// limits.serverListEntries.
void appendServerFile(const std::filesystem::path& file, const settings::Limits& limits,
                      std::vector<ServerEntry>& into);

}  // namespace registry
