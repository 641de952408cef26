#include "registry/server_list.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include "names/names.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/pullkit.h"
#include "pullkit/session.h"
#include "pullkit/sources.h"
#include "registry/server_line.h"
#include "signing/fetch_signature.h"
#include "signing/signing.h"

namespace registry {

namespace fs = std::filesystem;

namespace {

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ServerEntry defaultEntry(const settings::Settings& settings) {
  return {"0", "Corvin Hollow", settings.defaultServer, "?", "?", "1"};
}

namespace {

// servers.dat as one source serves it.
struct FetchedList {
  std::size_t source = 0;
  std::string url;
  std::string data;
};

// How much a refusal of the list tells (see pullkit::Refusals): a signature that is not a release
// key's or cannot be read tells most, then a list of the wrong form, least a missing signature.
int refusalWeight(const signing::SignatureError& error) {
  return error.problem() == signing::SignatureProblem::Missing ? 1 : 3;
}
constexpr int FORM_WEIGHT = 2;

// Every check before the stored copy is replaced: in signed mode the list's signature (fetched
// from the list's own source), then its lines. Adds the refusal to `refusals` and returns false
// when the list is refused. Throws pullkit::FetchError when the signature cannot be fetched.
bool passes(const settings::Settings& settings, const FetchedList& list,
            const pullkit::Bounds& signatureBounds, pullkit::Refusals& refusals) {
  if (settings.signedMode()) {
    const std::optional<std::string> signature =
        signing::fetchSignature(list.url, std::string(names::SERVER_LIST_AGENT), signatureBounds);
    const auto refuse = [&](const std::exception& error, int weight) {
      refusals.add(list.source,
                   std::make_exception_ptr(ServerListError(std::string(names::SERVER_LIST_FILE) +
                                                           " is refused: " + error.what())),
                   weight);
    };
    try {
      signing::verifySignature(names::SERVER_LIST_FILE, list.data, signature, settings.releaseKeys);
    } catch (const signing::SignatureError& error) {
      refuse(error, refusalWeight(error));
      return false;
    } catch (const signing::SigningError& error) {
      refuse(error, FORM_WEIGHT);
      return false;
    }
  }
  try {
    std::vector<ServerEntry> checked;
    appendServerLines(list.data, std::string(names::SERVER_LIST_FILE), settings.limits, checked);
  } catch (const ServerListError&) {
    refusals.add(list.source, std::current_exception(), FORM_WEIGHT);
    return false;
  }
  return true;
}

// Whether another source may serve the list after `error` of one: a failure another source may
// mend, or a source that crawled past its deadline (each source has a deadline of its own).
bool mendable(const pullkit::FetchError& error) {
  return pullkit::otherSourceMayMend(error) || error.failure() == pullkit::FetchFailure::TimedOut;
}

// Notes the sources a transfer of the list left: one it was to come back to keeps that last turn,
// any other had its turns.
void noteLeft(const std::vector<std::pair<std::size_t, bool>>& left, std::vector<std::size_t>& away,
              std::vector<std::size_t>& lastTurn) {
  for (const auto& [source, again] : left) {
    std::erase(lastTurn, source);
    if (again) {
      lastTurn.push_back(source);
    } else if (std::find(away.begin(), away.end(), source) == away.end()) {
      away.push_back(source);
    }
  }
}

// The list from the first source that serves one that passes its checks. With several sources,
// one transfer of the session takes them in turns (pullkit::Bounds::eachSourceInTurn: one that
// went silent once more at the end): one that fails in a way another may mend or past its
// deadline, or answers with an error status or an HTML page, leaves it to the next. A list that
// is refused (or whose signature cannot be fetched) leaves it, in another transfer, to the sources
// that have not had their turns: a source the first left for good is not asked again, one it was
// to come back to gets that last turn only. When none served one: the refusal that tells most, else
// the last error status or HTML page, taken and checked as a single source's would be, else the
// last failure.
FetchedList fetchList(const settings::Settings& settings, const std::stop_token& stop) {
  const settings::Limits& limits = settings.limits;
  const std::string agent{names::SERVER_LIST_AGENT};
  const std::string name{names::SERVER_LIST_FILE};
  pullkit::Bounds bounds = settings.bounds(limits.serverListBytes, limits.smallFileDeadline);
  bounds.stop = stop;
  bounds.resume = false;
  bounds.fitAnswersOnly = true;
  bounds.eachSourceInTurn = true;
  pullkit::Bounds signatureBounds =
      settings.bounds(limits.signatureBytes, limits.smallFileDeadline);
  signatureBounds.stop = stop;
  const std::vector<std::string> sources = settings.sources();
  const bool several = sources.size() > 1;
  pullkit::Session session(agent, several ? std::make_shared<pullkit::Sources>(sources) : nullptr);
  pullkit::Refusals refusals;
  std::vector<std::size_t> away;      // sources whose list was refused or its signature not had,
                                      // or that had their turns
  std::vector<std::size_t> lastTurn;  // sources left with a last turn still theirs
  std::optional<FetchedList> unfit;   // the last error status or HTML page
  std::exception_ptr failure;         // the last failure
  while (away.size() < sources.size()) {
    bounds.notFrom = away;
    bounds.lastSources = lastTurn;
    pullkit::Outcome<pullkit::Fetched> got = session.fetch(sources.front() + name, bounds);
    if (!got.ok()) {
      // Every source asked failed (or one failed in a way no other may mend).
      if (!several || !mendable(got.fault())) throw got.fault();
      failure = std::make_exception_ptr(got.fault());
      break;
    }
    noteLeft(got.value().left, away, lastTurn);
    const std::size_t source = got.value().source.value_or(0);
    std::erase(lastTurn, source);
    FetchedList list{source, sources[source] + name, std::move(got.value().result.data)};
    if (several && !got.value().fit) {  // the sources left gave no more
      unfit = std::move(list);
      break;
    }
    try {
      if (passes(settings, list, signatureBounds, refusals)) return list;
    } catch (const pullkit::FetchError& error) {  // of the signature
      if (!several || !mendable(error)) throw;
      failure = std::current_exception();
    }
    away.push_back(source);
  }
  refusals.rethrowMostTelling();
  if (unfit) {
    if (passes(settings, *unfit, signatureBounds, refusals)) return std::move(*unfit);
    refusals.rethrowMostTelling();
  }
  std::rethrow_exception(failure);  // every source that neither served nor refused failed
}

}  // namespace

void appendPublicServers(const settings::Settings& settings,
                         std::vector<registry::ServerEntry>& into, std::stop_token stop) {
  const FetchedList answer = fetchList(settings, stop);
  const fs::path file(names::SERVER_LIST_FILE);
  if (stop.stop_requested()) {
    throw pullkit::FetchError(pullkit::FetchFailure::Stopped, answer.url, {});
  }
  replaceFile(file, answer.data);
  appendServerFile(file, settings.limits, into);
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
