#include "registry/server_list.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "names/names.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/pullkit.h"
#include "pullkit/sources.h"
#include "registry/server_line.h"
#include "signing/fetch_signature.h"
#include "signing/signing.h"

namespace registry {

namespace fs = std::filesystem;

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ServerEntry defaultEntry(const settings::Settings& settings) {
  return {"0", "Corvin Hollow", settings.defaultServer, "?", "?", "1"};
}

namespace {

// servers.dat and, in signed mode, its signature (none when it is missing), from one source.
struct FetchedList {
  std::string url;
  std::string data;
  std::optional<std::string> signature;
};

// The list from the first source that serves it (and its signature, in signed mode): a source
// that fails in a way another may mend, answers a 5xx or a 404, or has no signature, leaves it
// to the next; the last source's answer or failure is the list's.
FetchedList fetchList(const settings::Settings& settings, const std::stop_token& stop) {
  const settings::Limits& limits = settings.limits;
  const std::string agent{names::SERVER_LIST_AGENT};
  pullkit::Bounds listBounds = settings.bounds(limits.serverListBytes, limits.smallFileDeadline);
  listBounds.stop = stop;
  pullkit::Bounds signatureBounds =
      settings.bounds(limits.signatureBytes, limits.smallFileDeadline);
  signatureBounds.stop = stop;
  const std::vector<std::string> sources = settings.sources();
  for (std::size_t source = 0;; ++source) {
    const bool last = source + 1 == sources.size();
    FetchedList list{sources[source] + std::string(names::SERVER_LIST_FILE), {}, {}};
    // A source that refuses is passed over at once while another is left.
    pullkit::Bounds bounds = listBounds;
    if (!last) bounds.transport.tries = 1;
    try {
      pullkit::FetchResult answer =
          pullkit::fetch(list.url, std::nullopt, std::nullopt, agent, bounds);
      if (!last && pullkit::leftToOtherSources(answer.status.value_or(200))) continue;
      list.data = std::move(answer.data);
      if (settings.signedMode()) {
        list.signature = signing::fetchSignature(list.url, agent, signatureBounds);
        if (!list.signature && !last) continue;
      }
      return list;
    } catch (const pullkit::FetchError& error) {
      if (last || !pullkit::otherSourceMayMend(error)) throw;
    }
  }
}

}  // namespace

void appendPublicServers(const settings::Settings& settings,
                         std::vector<registry::ServerEntry>& into, std::stop_token stop) {
  const settings::Limits& limits = settings.limits;
  const FetchedList answer = fetchList(settings, stop);
  const std::string& url = answer.url;
  if (settings.signedMode()) {
    try {
      signing::verifySignature(names::SERVER_LIST_FILE, answer.data, answer.signature,
                               settings.releaseKeys);
    } catch (const signing::SigningError& error) {
      throw ServerListError(std::string(names::SERVER_LIST_FILE) + " is refused: " + error.what());
    }
  }
  const fs::path file(names::SERVER_LIST_FILE);
  // Every check before the stored copy is replaced: a refused list leaves it as it was.
  std::vector<ServerEntry> checked;
  appendServerLines(answer.data, file.string(), limits, checked);
  if (stop.stop_requested()) throw pullkit::FetchError(pullkit::FetchFailure::Stopped, url, {});
  replaceFile(file, answer.data);
  appendServerFile(file, limits, into);
}

void appendPrivateServers(const settings::Limits& limits, std::vector<ServerEntry>& into) {
  try {
    appendServerFile(fs::path(names::CUSTOM_SERVERS_FILE), limits, into);
  } catch (const ServerListError&) {
    // A user without private servers has no such file; nothing to tell.
  }
}

void replaceFile(const fs::path& file, std::string_view bytes) {
  try {
    platform::writeWholeFile(file.string(), bytes, platform::FileKind::Text,
                             platform::Durability::Flushed);
  } catch (const platform::FileError& error) {
    throw ServerListError(error.what());
  }
}

const std::string& rowField(const ServerEntry& entry) {
  return entry.size() >= 2 ? entry[1] : entry.at(0);
}

std::optional<std::string> entryProblem(const ServerEntry& entry) {
  if (entry.size() < 6) return "it is incomplete.";
  if (entry[2].starts_with('-') || entry[5].starts_with('-')) {
    return "its address or last field begins with \"-\", which the game would take as an option.";
  }
  return std::nullopt;
}

std::optional<std::string> addressProblem(std::string_view address) {
  if (address.starts_with('-')) {
    return "its address begins with \"-\", which the game would take as an option.";
  }
  return std::nullopt;
}

std::vector<std::string> listedServerArguments(const ServerEntry& entry) {
  return {"mcache", entry.at(2), entry.at(5)};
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

  const fs::path file(names::CUSTOM_SERVERS_FILE);
  // Only a regular file, or none, is appended to: a FIFO or a device would hold the window.
  if (platform::stampOf(file.string()) && !platform::FileReader::open(file.string())) {
    throw ServerListError(file.string() + " is no regular file");
  }
  // A hand-edited file may lack its last line end; the new line must not continue that line.
  {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
      in.seekg(-1, std::ios::end);
      char last = '\n';
      if (in.get(last) && last != '\n') line.insert(0, "\n");
    }
  }
  std::ofstream out(file, std::ios::out | std::ios::app);
  if (!out) throw ServerListError("cannot open " + file.string() + " for appending");
  out << line;
  out.close();
  if (!out) throw ServerListError("cannot write " + file.string());
}

}  // namespace registry
