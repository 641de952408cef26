#include "updater/pass/file_update.h"

#include <system_error>

#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/sources.h"
#include "updater/digests/digest.h"
#include "updater/pass/pass_stop.h"
#include "updater/pass/patch.h"
#include "updater/pass/update_error.h"

namespace updater {

bool FileUpdate::update(const ListedFile& task, std::string local, StepDownload& ahead) {
  const std::string name{task.name()};
  m_parts.observer.onEvent(event::Updating{name});
  const int attempts = ++m_parts.record.attempts[name];
  m_parts.kept.sweepFolderOf(name);
  if (std::optional<Downloads::Id> whole = ahead.whole()) {
    return finishUpdate(task, attempts, whole);
  }
  // A patch is tried at the first attempt only: one that failed is not fetched again.
  if (attempts > 1) return finishUpdate(task, attempts, std::nullopt);
  if (const std::optional<PatchField> patch = task.patchFrom(contentOf(task, name, local))) {
    if (patchFile(task, *patch, ahead.patch(patch->from))) {
      m_parts.observer.onEvent(event::Placed{name});
      return false;
    }
  }
  return finishUpdate(task, attempts, std::nullopt);
}

std::string FileUpdate::contentOf(const ListedFile& task, const std::string& name,
                                  std::string local) {
  if (local.empty() && task.offersPatches() && task.size() && task.sha256()) {
    // Stale by its size: whether a patch applies depends on its content.
    const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
    try {
      if (stamp && stamp->size <= MAX_PATCHED_BYTES) local = md5Until(name, m_parts.stop);
    } catch (const UpdateError&) {  // unreadable: it is downloaded whole, as before
    }
  }
  return local;
}

// Waits for the download `id` of the line's file, or of its patch of `total` bytes, telling what
// has arrived meanwhile.
Download FileUpdate::fetch(Downloads::Id id, const ListedFile& task,
                           std::optional<std::uint64_t> total) {
  const std::function<void()> waiting = [&] {
    m_parts.meanwhile();
    m_parts.observer.onEvent(event::Received{task.name(), m_parts.downloads.bytesArrived(id), total,
                                             m_parts.downloads.setbacks(id)});
  };
  return awaitDownload(m_parts.downloads, id, waiting);
}

// Rebuilds the file of a stale line from its local content and the patch `patch` (downloaded
// ahead as `ahead`, or now), and puts it in place when it matches the line. Returns false,
// leaving the local file as it was, when the patch cannot be had or applied or what it makes
// does not match: the caller then downloads the whole file.
bool FileUpdate::patchFile(const ListedFile& task, const PatchField& patch,
                           std::optional<Downloads::Id> ahead) {
  const std::string name{task.name()};
  std::optional<PatchedFile> rebuilt = rebuild(task, patch, ahead, name, name, true);
  if (!rebuilt) return false;
  try {
    rebuilt->file->commit();
  } catch (const platform::FileError&) {
    return false;
  }
  m_parts.record.placed.insert(plainName(name));
  learnPlaced(name, rebuilt->modifiedNs, Remembered{rebuilt->md5, rebuilt->sha256});
  return true;
}

std::optional<PatchedFile> FileUpdate::rebuild(const ListedFile& task, const PatchField& patch,
                                               std::optional<Downloads::Id> ahead,
                                               const std::string& old, const std::string& target,
                                               bool tell) {
  std::optional<Download> fetched;
  try {
    const Downloads::Id id =
        ahead ? *ahead : m_parts.downloads.start(m_parts.requests.patch(task, patch));
    fetched = tell ? fetch(id, task, patch.size) : awaitDownload(m_parts.downloads, id);
  } catch (const pullkit::FetchError&) {
    return std::nullopt;
  } catch (const UpdateError&) {
    return std::nullopt;
  }
  struct Discard {
    Download& download;
    ~Discard() { download.discard(); }
  } discard{*fetched};
  if (!fetched->stored || fetched->size != patch.size || fetched->sha256 != patch.sha256) {
    return std::nullopt;
  }
  PatchResult<RebuiltFile> rebuilt =
      rebuildFile(old, fetched->file->temporaryName(), *task.size(), target, kindOf(target),
                  m_parts.reserve, m_parts.stop, &m_parts.threads);
  if (!rebuilt && rebuilt.fault() == PatchFault::Stopped) throw PassStopped{};
  if (!rebuilt ||
      !matchesLine(task, {rebuilt->digests.md5, rebuilt->digests.sha256, *task.size()})) {
    return std::nullopt;
  }
  rebuilt->file->setModified(fetched->modifiedNs);
  return PatchedFile{std::move(rebuilt->file), rebuilt->digests.md5, rebuilt->digests.sha256,
                     fetched->modifiedNs};
}

// Remembers the digests of a file the pass has just placed, given the modification time
// `modifiedNs`, when its stamp shows exactly that time: a write by anything else since would
// have moved it, whatever the clock's granularity.
void FileUpdate::learnPlaced(const std::string& name, std::int64_t modifiedNs, Remembered digests) {
  const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
  if (stamp && stamp->modifiedNs == modifiedNs)
    m_parts.memory.learn(name, *stamp, std::move(digests));
}

// Downloads the whole file of a stale line (`ahead`: its download started ahead, if any),
// places it when it is right and reports; returns whether the line goes back into the queue.
bool FileUpdate::finishUpdate(const ListedFile& task, int attempts,
                              std::optional<Downloads::Id> ahead) {
  const std::string name{task.name()};
  const auto failedFrom = m_parts.record.failedFrom.find(plainName(name));
  // The sources that served wrong bytes of the file (mirrors that lag) are asked last.
  const Request request = m_parts.requests.file(task, failedFrom == m_parts.record.failedFrom.end()
                                                    ? std::vector<std::size_t>{}
                                                    : failedFrom->second);
  Download fetched = fetch(ahead ? *ahead : m_parts.downloads.start(request), task, task.size());
  const bool matches =
      fetched.stored && matchesLine(task, {fetched.digest, fetched.sha256, fetched.size});
  if (!matches && fetched.source) {
    pullkit::putLast(m_parts.record.failedFrom[plainName(name)], *fetched.source);
    m_parts.downloads.failedCheck(*fetched.source);
  }
  // Bytes kept from an earlier try are placed only once they are known to be right.
  if (matches || (!task.checked() && !fetched.continued)) {
    fetched.place();
    m_parts.record.placed.insert(plainName(name));
    learnPlaced(name, fetched.modifiedNs, Remembered{fetched.digest, fetched.sha256});
  } else {
    fetched.discard();
  }
  if (matches) {
    m_parts.observer.onEvent(event::Placed{name});
    return false;
  }
  const bool again = attempts < m_parts.limits.attemptsPerName;
  report(task, fetched, attempts, again);
  return again;
}

// Tells why an attempt failed.
void FileUpdate::report(const ListedFile& task, const Download& fetched, int attempts, bool again) {
  event::AttemptFailed failure;
  failure.name = task.name();
  failure.again = again;
  failure.attempts = attempts;
  if (fetched.tooLong) {
    failure.fault = event::Fault::TooLong;
    failure.listedLimit = task.size().has_value();
    failure.limit = task.size().value_or(m_parts.limits.unsizedFileBytes);
  } else if (fetched.stored) {
    failure.fault = event::Fault::Mismatch;
    failure.checked = task.checked();
    failure.md5Wanted = *task.md5();
    failure.size = fetched.size;
    // What is in place now: the download itself, unless it was kept out.
    failure.md5Got = failure.checked || fetched.continued
                         ? fetched.digest
                         : md5Until(std::string(task.name()), m_parts.stop);
    if (failure.checked) failure.sizeWanted = task.size();
    if (failure.checked && task.sha256()) {
      failure.sha256Got = fetched.sha256;
      failure.sha256Wanted = *task.sha256();
    }
  } else {
    failure.fault = event::Fault::Refused;
    failure.code = fetched.finalCode;
  }
  m_parts.observer.onEvent(failure);
}

}  // namespace updater
