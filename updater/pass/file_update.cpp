/*
 * Carries a stale file from fetched bytes to its place on disk. One path rebuilds the file from
 * its old content and a patch into a temporary, which placeRebuilt() then commits; the other,
 * finish(), checks a whole download and places or discards it. Both enter the plain name in the
 * shared PassRecord and offer the new digests to the digest memory. A stop met while waiting or
 * reading leaves as PassStopped, apart from the failures that are returned or reported.
 */
#include "updater/pass/file_update.h"

#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/sources.h"
#include "updater/digests/digest.h"
#include "updater/pass/patch.h"
#include "updater/pass/update_error.h"
#include "updater/transfer/requests.h"

namespace updater {

std::vector<std::size_t> PassRecord::failedSourcesOf(std::string_view name) const {
  const auto found = failedFrom.find(plainName(name));
  return found == failedFrom.end() ? std::vector<std::size_t>{} : found->second;
}

Download awaitDownload(Downloads& downloads, Downloads::Id id) {
  std::optional<Download> download = downloads.finish(id);
  if (!download) throw PassStopped{};
  return std::move(*download);
}

std::string md5Until(const std::string& name, const std::stop_token& stop) {
  FileDigest read = digestFile(name, stop);
  if (read.stopped) throw PassStopped{};
  return std::move(read.digest);
}

std::string contentOf(const ListedFile& line, const std::string& name, std::string local,
                      const std::stop_token& stop) {
  if (local.empty() && line.patchable()) {
    // Stale by its size: whether a patch applies depends on its content.
    const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
    try {
      // A missing file, or one above MAX_PATCHED_BYTES, is not read and leaves `local` empty, the
      // same answer as an unreadable one. PassStopped is no UpdateError, so it passes the handler
      // below.
      if (stamp && stamp->size <= MAX_PATCHED_BYTES) local = md5Until(name, stop);
    } catch (const UpdateError&) {  // unreadable: it is downloaded whole, as before
    }
  }
  return local;
}

std::optional<PatchedFile> rebuild(const ListedFile& line, const PatchField& patch,
                                   Download& fetched, const std::string& old,
                                   const std::string& target, const Reserve& reserve,
                                   const std::stop_token& stop, HelperThreads& threads) {
  // Runs on each way out, the throw included, and only after rebuildFile() has finished with the
  // patch's temporary.
  struct Discard {
    Download& download;
    ~Discard() { download.discard(); }
  } discard{fetched};
  // The patch itself is checked before it is applied: one listed with 500 bytes that arrives with
  // 512 ends here, and the old file is not read for it.
  if (fetched.outcome != Download::Outcome::Stored || fetched.size != patch.size ||
      fetched.sha256 != patch.sha256) {
    return std::nullopt;
  }
  // The line must list a size, which is read here without a test.
  PatchResult<RebuiltFile> rebuilt = rebuildFile(old, fetched.file->temporaryName(), *line.size(),
                                                 target, kindOf(target), reserve, stop, &threads);
  // Only the stop leaves as an exception; other faults give none, like a result that does not
  // match the line. The size handed to matchesLine() is the listed one, so the digests decide.
  if (!rebuilt && rebuilt.fault() == PatchFault::Stopped) throw PassStopped{};
  if (!rebuilt ||
      !matchesLine(line, {rebuilt->digests.md5, rebuilt->digests.sha256, *line.size()})) {
    return std::nullopt;
  }
  // Must be the same time as the one returned in PatchedFile: learnPlaced() later compares it with
  // the placed file's stamp.
  rebuilt->file->setModified(fetched.modifiedNs);
  return PatchedFile{std::move(rebuilt->file), rebuilt->digests.md5, rebuilt->digests.sha256,
                     fetched.modifiedNs};
}

bool FileUpdate::placeRebuilt(const ListedFile& line, PatchedFile& rebuilt) {
  const std::string name{line.name()};
  try {
    // Comes before any bookkeeping, so that a failed commit leaves neither the record nor the
    // memory naming content that is not in place.
    rebuilt.file->commit();
  } catch (const platform::FileError&) {
    return false;
  }
  m_record.placed.insert(plainName(name));
  learnPlaced(name, rebuilt.modifiedNs, Remembered{rebuilt.md5, rebuilt.sha256});
  m_observer.onEvent(event::Placed{name});
  return true;
}

// Remembers the digests of a file the pass has just placed, given the modification time
// `modifiedNs`, when its stamp shows exactly that time: a write by anything else since would
// have moved it, whatever the clock's granularity.
void FileUpdate::learnPlaced(const std::string& name, std::int64_t modifiedNs, Remembered digests) {
  const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
  // If 1000 was given and the stamp shows 1005, or the file is gone, nothing is learned.
  if (stamp && stamp->modifiedNs == modifiedNs) m_memory.learn(name, *stamp, std::move(digests));
}

FileState FileUpdate::finish(const ListedFile& line, Download fetched, int attempts,
                             Downloads& downloads, const std::stop_token& stop) {
  const std::string name{line.name()};
  const bool matches = fetched.outcome == Download::Outcome::Stored &&
                       matchesLine(line, {fetched.digest, fetched.sha256, fetched.size});
  // Any outcome short of a match counts against the source, not just wrong bytes, provided the
  // download names one.
  if (!matches && fetched.source) {
    pullkit::putLast(m_record.failedFrom[plainName(name)], *fetched.source);
    downloads.failedCheck(*fetched.source);
  }
  // Bytes kept from an earlier try are placed only once they are known to be right.
  if (matches || (!line.checked() && !fetched.continued)) {
    fetched.place();
    m_record.placed.insert(plainName(name));
    learnPlaced(name, fetched.modifiedNs, Remembered{fetched.digest, fetched.sha256});
  } else {
    fetched.discard();
  }
  // A line without size or SHA-256 can have its download in place and still fail here, because the
  // MD5 differs.
  if (matches) {
    m_observer.onEvent(event::Placed{name});
    return FileState::Placed;
  }
  // With a limit of 3, attempts 1 and 2 return Failed and attempt 3 returns GivenUp.
  const bool again = attempts < m_limits.attemptsPerName;
  // Has to follow the placing above, since the report may read the digest of the file now in
  // place; that read can throw PassStopped.
  report(line, fetched, attempts, again, stop);
  return again ? FileState::Failed : FileState::GivenUp;
}

// Tells why an attempt failed.
void FileUpdate::report(const ListedFile& line, const Download& fetched, int attempts, bool again,
                        const std::stop_token& stop) {
  event::AttemptFailed failure;
  failure.name = line.name();
  failure.again = again;
  failure.attempts = attempts;
  switch (fetched.outcome) {
    case Download::Outcome::TooLong:
      failure.fault = event::Fault::TooLong;
      // Tells whether the limit reported is the line's own size or the general one for files
      // without a listed size.
      failure.listedLimit = line.size().has_value();
      failure.limit = line.size().value_or(m_limits.unsizedFileBytes);
      break;
    case Download::Outcome::Stored:
      failure.fault = event::Fault::Mismatch;
      failure.checked = line.checked();
      failure.md5Wanted = *line.md5();
      failure.size = fetched.size;
      // What is in place now: the download itself, unless it was kept out.
      failure.md5Got = failure.checked || fetched.continued
                           ? fetched.digest
                           : md5Until(std::string(line.name()), stop);
      // The wanted size and the SHA-256 pair are filled in only where the line was held to them;
      // otherwise the MD5 alone explains the mismatch.
      if (failure.checked) failure.sizeWanted = line.size();
      if (failure.checked && line.sha256()) {
        failure.sha256Got = fetched.sha256;
        failure.sha256Wanted = *line.sha256();
      }
      break;
    case Download::Outcome::Refused:
      failure.fault = event::Fault::Refused;
      failure.code = fetched.finalCode;
      break;
  }
  m_observer.onEvent(failure);
}

}  // namespace updater
