// One stale file's update at its line's step: rebuilt from a patch when the line offers one for
// the local content, otherwise downloaded whole; checked against its line, placed, reported.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "settings/limits.h"
#include "updater/digests/digest_memory.h"
#include "updater/transfer/downloads.h"
#include "updater/pass/downloads_ahead.h"
#include "updater/manifest/listed_file.h"
#include "updater/transfer/kept_downloads.h"
#include "updater/transfer/requests.h"
#include "updater/progress/pass_events.h"
#include "updater/pass/pass_record.h"

namespace updater {

// A file rebuilt from a patch into a temporary beside its target, not yet in place.
struct PatchedFile {
  std::unique_ptr<platform::WholeFile> file;
  std::string md5;
  std::string sha256;
  std::int64_t modifiedNs = 0;  // the patch's, which the temporary was given
};

class FileUpdate {
 public:
  struct Parts {
    const settings::Limits& limits;
    const Requests& requests;
    const Reserve& reserve;
    Downloads& downloads;
    DigestMemory& memory;
    PassRecord& record;
    KeptDownloads& kept;
    PassObserver& observer;
    // What a step does while it waits for a download: start downloads ahead.
    const std::function<void()>& meanwhile;
    std::stop_token stop;    // the pass's
    HelperThreads& threads;  // for a patch's digest
  };
  explicit FileUpdate(const Parts& parts) : m_parts(parts) {}

  // Downloads the file of one stale line and reports; returns whether the line goes back into
  // the queue. A checked line (size or SHA-256) replaces the file only with a download that
  // matches all of its line; a line without them replaces it with whatever arrived.
  // `local`: the local file's MD5, empty when it was not read. `ahead`: the download started
  // ahead for this line, if any. When the line offers a patch from the local content, the file
  // is rebuilt from it instead, and downloaded whole only when that fails.
  bool update(const ListedFile& task, std::string local, StepDownload& ahead);

  // The MD5 of the local file `name` of a stale line, for finding a patch: `local` when it was
  // read, else read now when the line offers patches (empty when it cannot be read).
  // Throws PassStopped at the stop.
  std::string contentOf(const ListedFile& task, const std::string& name, std::string local);

  // Rebuilds the content of the line's file from the file `old` and the line's patch `patch`
  // (downloaded ahead as `ahead`, or now) into a temporary for `target`, checked against the
  // line. None, nothing left behind, when the patch cannot be had or applied or what it makes
  // does not match the line. With `tell`, what has arrived of the patch is told meanwhile.
  // Throws PassStopped at the stop.
  std::optional<PatchedFile> rebuild(const ListedFile& task, const PatchField& patch,
                                     std::optional<Downloads::Id> ahead, const std::string& old,
                                     const std::string& target, bool tell);

 private:
  Download fetch(Downloads::Id id, const ListedFile& task, std::optional<std::uint64_t> total);
  bool patchFile(const ListedFile& task, const PatchField& patch, std::optional<Downloads::Id> ahead);
  bool finishUpdate(const ListedFile& task, int attempts, std::optional<Downloads::Id> ahead);
  void report(const ListedFile& task, const Download& fetched, int attempts, bool again);
  void learnPlaced(const std::string& name, std::int64_t modifiedNs, Remembered digests);

  Parts m_parts;
};

}  // namespace updater
