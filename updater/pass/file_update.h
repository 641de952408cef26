// What becomes of a stale file's download at its line's step: checked against its line, placed or
// kept out, remembered, and a failed attempt reported; and a file rebuilt from a patch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "settings/limits.h"
#include "updater/digests/digest_memory.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"
#include "updater/transfer/downloads.h"

namespace updater {

// Where the line at the front of the pass's queue stands. Ahead of the front, the look-ahead
// probes each line (its file's stamp, its remembered digest: ProbedFile) and the downloads ahead
// fetch the stale ones; at the front the line is judged Current or Stale, its digest read first
// when that is needed; a stale file is fetched (or its download ahead taken over) and then
// Placed, or its attempt Failed (the line goes back into the queue) until the pass gives up on
// the name.
enum class FileState {
  Listed,    // taken from the queue, not judged yet
  Reading,   // its digest is read: to judge it, or to tell which patch makes it
  Current,   // nothing to do: current, a folder, a name given up, or a line not worked on
  Stale,     // to be updated
  Fetching,  // its download, or its patch's, is under way
  Placed,    // the new content is in place
  Failed,    // the attempt failed; the line goes back into the queue
  GivenUp,   // the attempt failed and was the name's last
};

// What the pass has done so far, which several of its steps go by.
struct PassRecord {
  std::map<std::string, int, std::less<>> attempts;  // downloads per name in this pass
  std::set<std::string> placed;                      // plain names placed in this pass
  std::uint64_t writes = 0;                          // files the pass has written
  // By plain name: the sources (with mirrors) whose downloads of the file failed its line's
  // check, the latest failure last (pullkit::putLast); the next attempt tries them last, in
  // that order, so that it goes to a source not known to be wrong first.
  std::map<std::string, std::vector<std::size_t>> failedFrom;

  int attemptsOf(std::string_view name) const {
    const auto found = attempts.find(name);
    return found == attempts.end() ? 0 : found->second;
  }
  std::vector<std::size_t> failedSourcesOf(std::string_view name) const;
};

// Thrown up to updatefiles() by whatever waited when the stop was requested; the pass then ends
// with PassEnd::Stopped. Nothing below the pass (the transfers, the digests, the patches) throws
// it.
struct PassStopped {};

// The download `id` once it has ended. Throws PassStopped when the stop came first, and what
// Downloads::finish throws.
Download awaitDownload(Downloads& downloads, Downloads::Id id);

// md5sum(name), given up at the stop. Throws PassStopped then, and what md5sum throws.
std::string md5Until(const std::string& name, const std::stop_token& stop);

// A file rebuilt from a patch into a temporary beside its target, not yet in place.
struct PatchedFile {
  std::unique_ptr<platform::WholeFile> file;
  std::string md5;
  std::string sha256;
  std::int64_t modifiedNs = 0;  // the patch's, which the temporary was given
};

// The MD5 of the local file `name` of a stale line, for finding a patch: `local` when it was
// read, else read now when the line offers patches (empty when it cannot be read).
// Throws PassStopped at the stop.
std::string contentOf(const ListedFile& line, const std::string& name, std::string local,
                      const std::stop_token& stop);

// Rebuilds into a temporary for `target` the content of the line's file from the file `old` and
// the download `fetched` of the line's patch `patch`, checked against the line; the patch's
// temporary is removed. None, nothing left behind, when the patch is not the one listed, cannot be
// applied, or what it makes does not match the line. Throws PassStopped at the stop.
std::optional<PatchedFile> rebuild(const ListedFile& line, const PatchField& patch,
                                   Download& fetched, const std::string& old,
                                   const std::string& target, const Reserve& reserve,
                                   const std::stop_token& stop, HelperThreads& threads);

class FileUpdate {
 public:
  FileUpdate(const settings::Limits& limits, DigestMemory& memory, PassRecord& record,
             PassObserver& observer)
      : m_limits(limits), m_memory(memory), m_record(record), m_observer(observer) {}

  // Puts a file rebuilt from its patch in place and reports it; false when it cannot be put in
  // place (the caller then downloads the whole file).
  bool placeRebuilt(const ListedFile& line, PatchedFile& rebuilt);
  // Judges the whole file's download `fetched` at the line's attempt `attempts`: a checked line
  // (size or SHA-256) replaces the file only with a download that matches all of its line, a line
  // without them with whatever arrived; reports; returns Placed, Failed (the line goes back into
  // the queue) or GivenUp (that was the name's last attempt). A source whose bytes failed the
  // check is told to `downloads`. Throws PassStopped at the stop, UpdateError when the file cannot
  // be put in place.
  FileState finish(const ListedFile& line, Download fetched, int attempts, Downloads& downloads,
                   const std::stop_token& stop);

 private:
  void report(const ListedFile& line, const Download& fetched, int attempts, bool again,
              const std::stop_token& stop);
  void learnPlaced(const std::string& name, std::int64_t modifiedNs, Remembered digests);

  const settings::Limits& m_limits;
  DigestMemory& m_memory;
  PassRecord& m_record;
  PassObserver& m_observer;
};

}  // namespace updater
