// What becomes of a stale file's download at its line's step: checked against its line, placed or
// kept out, remembered, and a failed attempt reported; and a file rebuilt from a patch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "settings/limits.h"
#include "updater/digests/digest_memory.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/file_state.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"
#include "updater/transfer/downloads.h"

namespace updater {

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
