#include "registry/server_list.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "pullkit/pullkit.h"
#include "registry/server_line.h"

namespace registry {

namespace fs = std::filesystem;

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

conf::ServerEntry defaultEntry() {
  return {"0", "Corvin Hollow", std::string(conf::build::DEFAULT_SERVER), "?", "?", "1"};
}

void appendPublicServers(std::vector<conf::ServerEntry>& into) {
  const pullkit::FetchResult answer =
      pullkit::fetch(conf::remoteFile(conf::SERVER_LIST_FILE), std::nullopt, std::nullopt,
                     std::string(conf::SERVER_LIST_AGENT));
  const fs::path file(conf::SERVER_LIST_FILE);
  replaceFile(file, answer.data);
  appendServerFile(file, into);
}

void appendPrivateServers(std::vector<conf::ServerEntry>& into) {
  try {
    appendServerFile(fs::path(conf::CUSTOM_SERVERS_FILE), into);
  } catch (const ServerListError&) {
    // A user without private servers has no such file; nothing to tell.
  }
}

void replaceFile(const fs::path& file, std::string_view bytes) {
  fs::path temporary = file;
  temporary += ".part";
  {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
    }
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw ServerListError("cannot write " + temporary.string());
    }
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ServerListError("cannot replace " + file.string() + ": " + ec.message());
  }
}

const std::string& rowField(const conf::ServerEntry& entry) {
  return entry.size() >= 2 ? entry[1] : entry.at(0);
}

std::optional<std::vector<std::string>> listedServerArguments(const conf::ServerEntry& entry) {
  if (entry.size() < 6) return std::nullopt;
  return std::vector<std::string>{"mcache", entry[2], entry[5]};
}

std::vector<std::string> privateServerArguments(const std::string& address) {
  return {"Custom", address, "1"};
}

void appendPrivateServer(std::string_view name, std::string_view address) {
  if (!isAscii(name)) throw ServerListError("the server name holds a character outside ASCII");
  if (!isAscii(address)) {
    throw ServerListError("the server address holds a character outside ASCII");
  }
  std::string line = "0,";
  line.append(name).append(",").append(address).append(",0,0,1\n");

  const fs::path file(conf::CUSTOM_SERVERS_FILE);
  std::ofstream out(file, std::ios::out | std::ios::app);
  if (!out) throw ServerListError("cannot open " + file.string() + " for appending");
  out << line;
  out.close();
  if (!out) throw ServerListError("cannot write " + file.string());
}

}  // namespace registry
