#include "registry/server_line.h"

#include <fstream>

#include "pullkit/pullkit.h"
#include <string>
#include <system_error>

namespace registry {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

}  // namespace

conf::ServerEntry parseServerLine(std::string_view line) {
  const std::size_t first = line.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) {
    line = {};
  } else {
    line = line.substr(first, line.find_last_not_of(WHITE_SPACE) - first + 1);
  }
  conf::ServerEntry fields;
  for (;;) {
    const std::size_t comma = line.find(',');
    fields.emplace_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

void appendServerFile(const std::filesystem::path& file, std::vector<conf::ServerEntry>& into) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    throw ServerListError(file.string() + " is a directory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ServerListError("cannot open " + file.string());
  const pullkit::Limits& limits = pullkit::limits();
  std::string bytes(limits.serverListBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw ServerListError("cannot read " + file.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limits.serverListBytes) {
    throw ServerListError(file.string() + " is larger than " +
                          std::to_string(limits.serverListBytes) + " bytes");
  }
  std::string_view rest = bytes;
  for (std::size_t count = 0; !rest.empty(); ++count) {
    if (count == limits.serverListEntries) {
      throw ServerListError(file.string() + " has more than " +
                            std::to_string(limits.serverListEntries) + " lines");
    }
    const std::size_t end = rest.find('\n');
    into.push_back(parseServerLine(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

}  // namespace registry
