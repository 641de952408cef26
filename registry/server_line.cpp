#include "registry/server_line.h"

#include <optional>
#include <string>

#include "platform/reading.h"
#include "text/text.h"

namespace registry {

ServerEntry parseServerLine(std::string_view line) {
  line = text::stripWhiteSpace(line);
  ServerEntry fields;
  for (;;) {
    const std::size_t comma = line.find(',');
    fields.emplace_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

void appendServerLines(std::string_view bytes, const std::string& name,
                       const settings::Limits& limits, std::vector<ServerEntry>& into) {
  if (bytes.size() > limits.serverListBytes) {
    throw ServerListError(name + " is longer than " + std::to_string(limits.serverListBytes) +
                          " bytes");
  }
  for (std::size_t count = 0; !bytes.empty(); ++count) {
    if (count == limits.serverListEntries) {
      throw ServerListError(name + " has more than " + std::to_string(limits.serverListEntries) +
                            " lines");
    }
    into.push_back(parseServerLine(text::takeLine(bytes)));
  }
}

void appendServerFile(const std::filesystem::path& file, const settings::Limits& limits,
                      std::vector<ServerEntry>& into) {
  std::optional<std::string> bytes;
  try {
    bytes = platform::readWholeFile(file.string(), limits.serverListBytes);
  } catch (const platform::ReadError& error) {
    throw ServerListError("cannot read " + file.string() + ": " + error.what());
  }
  // A folder, a FIFO or a device is never read: it could hold the window for ever.
  if (!bytes) throw ServerListError("cannot open " + file.string() + " as a regular file");
  appendServerLines(*bytes, file.string(), limits, into);
}

}  // namespace registry
