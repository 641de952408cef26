#include "registry/server_line.h"

#include <fstream>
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
  std::ifstream in(file);
  if (!in) throw ServerListError("cannot open " + file.string());
  std::string line;
  while (std::getline(in, line)) into.push_back(parseServerLine(line));
  if (in.bad()) throw ServerListError("cannot read " + file.string());
}

}  // namespace registry
