/*
 * Runs the update pass: fetches the manifest, queues its lines and works through them from the
 * front. A round takes the local digest from `ahead`, compares it with the listed one and, where
 * they differ, downloads the file through update(), or ends the process through handOff() if the
 * launcher itself is stale. A line whose download fails goes to the back, while attempts remain,
 * and is judged again by its local digest. `told` has to follow each removal at the front, because
 * lookAhead() resumes from it.
 */
#include "UPDATER_CLIENT/updatefiles.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "UPDATER_CLIENT/fetchfile.h"
#include "UPDATER_CLIENT/manifest.h"
#include "UPDATER_CLIENT/md5sum.h"
#include "conf/conf.h"

namespace updater {

namespace {

const std::string AGENT{conf::VERSION};

struct QueuedLine {
  std::string line;  // as in the manifest, line end included
  int attempts = 0;
};

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

std::string readManifest() {
  const std::string name{conf::MANIFEST_FILE};
  std::ifstream in(name, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) throw UpdateError(name, "cannot read " + name);
  return bytes;
}

// Stores the new launcher under another name and ends the process from inside the pass. _Exit()
// runs no destructors, so `ahead` in updatefiles() is not wound down, and it need not flush stdio,
// hence the flushes before it.
[[noreturn]] void handOff(std::ostream& out) {
  say(out, "This updater is out of date. Please redownload it from the website at " +
               std::string(conf::build::WEBSITE));
  say(out, " ");
  fetchFile(conf::remoteFile(conf::LAUNCHER_FILE), std::string(conf::PATCH_BIN_FILE), AGENT,
            OnErrorStatus::Store);
  fetchFile(conf::remoteFile(conf::PATCH_BAT_FILE), std::string(conf::PATCH_BAT_FILE), AGENT,
            OnErrorStatus::Store);
  out.flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Downloads the file of one stale line and reports; returns whether the line goes back into
// the queue.
bool update(std::ostream& out, QueuedLine& entry, const std::string& name,
            std::string_view wanted) {
  say(out, "Updating file: " + name);
  ++entry.attempts;
  const FetchedFile fetched =
      fetchFile(conf::remoteFile(encodeForUrl(name)), name, AGENT, OnErrorStatus::Discard);
  if (fetched.stored && fetched.digest == wanted) {
    say(out, "OK!");
    return false;
  }
  // With MAX_ATTEMPTS at 3, attempts 1 and 2 requeue the line and attempt 3 gives up.
  const bool again = entry.attempts < MAX_ATTEMPTS;
  const std::string givingUp =
      "Giving up on " + name + " after " + std::to_string(entry.attempts) + " attempts.";
  if (fetched.stored) {
    say(out, again ? "Error found; re-doing!" : givingUp);
    say(out, "MD5 Got: " + md5sum(name) + " ; Wanted:  " + std::string(wanted));
  } else {
    // Under Discard only an error answer goes unstored, so there is a status to dereference.
    say(out, "The server answered " + std::to_string(*fetched.status) + " for " + name +
                 "; the local file is kept.");
    if (!again) say(out, givingUp);
  }
  return again;
}

// Tells `ahead` the names of the lines behind the first `told` ones of the queue, as far as its
// window reaches; names that must not be read are left out.
void lookAhead(DigestAhead& ahead, const std::deque<QueuedLine>& queue, std::size_t& told) {
  for (; told < queue.size() && ahead.wantsMore(); ++told) {
    const std::string_view name = parseLine(queue[told].line).name;
    if (!isUnsafeName(name)) ahead.expect(name);
  }
}

}  // namespace

void updatefiles() { updatefiles(std::cout); }

void updatefiles(std::ostream& out) { updatefiles(out, {}); }

void updatefiles(std::ostream& out, const PassOptions& options) {
  say(out, "Currently checking to verify that your client is up to date..." + AGENT);
  say(out, " ");
  fetchFile(conf::remoteFile(conf::MANIFEST_FILE), std::string(conf::MANIFEST_FILE), AGENT,
            OnErrorStatus::Store);

  std::deque<QueuedLine> queue;
  for (std::string& line : splitLines(readManifest())) queue.push_back({std::move(line)});

  DigestAhead ahead(options.digestWorkers, options.digestWindow);
  std::size_t told = 0;  // lines at the front of the queue whose names `ahead` knows
  while (!queue.empty()) {
    lookAhead(ahead, queue, told);
    QueuedLine entry = std::move(queue.front());
    queue.pop_front();
    // The popped line was the first of those told, so 3 becomes 2. 0 stays 0, as the unsigned
    // count would wrap.
    told = told > 0 ? told - 1 : 0;
    const ManifestLine fields = parseLine(entry.line);
    if (isUnsafeName(fields.name)) continue;
    const std::string name{fields.name};
    // Taken even for a line without a digest, since lookAhead() announced its name too.
    const std::string local = ahead.take(name);
    if (!fields.digest) continue;
    // A view into entry.line, so entry may be moved only after its last use. The line
    // "a.dat,0f3c\n" yields "0f3c".
    const std::string_view wanted = stripWhiteSpace(*fields.digest);
    if (local == wanted) continue;
    if (name == conf::LAUNCHER_FILE) handOff(out);
    const bool again = update(out, entry, name, wanted);
    // The same name may stand further back in the queue, already announced before this download
    // changed the file.
    ahead.written(name);
    if (again) queue.push_back(std::move(entry));
  }
  say(out, "All Done!");
}

}  // namespace updater
