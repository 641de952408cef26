#include "updater/pass/downloads_ahead.h"

#include "names/names.h"
#include "platform/files.h"
#include "updater/pass/update_error.h"

namespace updater {

namespace {

bool isSmall(const ListedFile& task) {
  return task.size() && *task.size() <= DownloadsAhead::SMALL_FILE;
}

}  // namespace

bool DownloadsAhead::roomFor(const ListedFile& task) const {
  if (m_ahead.size() - m_receiving >= MOST_WAITING || m_ahead.size() >= m_files) return false;
  if (!m_parts.downloads.multiplexed()) return m_receiving < m_most;  // a connection each
  if (isSmall(task)) return m_receiving - m_large < SMALL_AT_ONCE;
  return m_large < m_most;
}

void DownloadsAhead::settleReceived() {
  // Nothing to look at while no transfer has ended.
  const std::uint64_t count = m_parts.downloads.receivedCount();
  if (count == m_receivedCount || m_receiving == 0) return;
  m_receivedCount = count;
  for (auto& [name, ahead] : m_ahead) {
    if (!ahead.receiving || !m_parts.downloads.received(ahead.id)) continue;
    ahead.receiving = false;
    --m_receiving;
    if (!ahead.small) --m_large;
  }
}

void DownloadsAhead::start() {
  settleReceived();
  const FileQueue::Position& told = m_parts.look.told();
  while (heldAhead() < m_aheadBytes && m_scanned.before(told)) {
    FileQueue::Position next = m_scanned;
    const ListedFile* task = m_parts.queue.peek(next);
    if (task == nullptr || !roomFor(*task)) return;
    if (m_parts.look.knownCurrent(*task)) {
      m_scanned = next;
      continue;
    }
    std::string local;
    const std::optional<bool> stale = staleAhead(*task, local);
    if (!stale) return;
    m_scanned = next;
    if (!*stale) continue;
    // A file stale by its size may still have a patch: its step reads it to know.
    if (local.empty() && !!task->offersPatches()) continue;
    startFor(*task, local);
  }
}

void DownloadsAhead::startFor(const ListedFile& task, const std::string& local) {
  const std::string name{task.name()};
  m_started.insert(plainName(name));
  m_parts.kept.sweepFolderOf(name);
  try {
    ++m_receiving;  // before the start, which may throw: undone below
    if (!isSmall(task)) ++m_large;
    if (const std::optional<PatchField> patch = task.patchFrom(local)) {
      keep(name, EarlyDownload{task.line().data(),
                               m_parts.downloads.start(m_parts.requests.patch(task, *patch)),
                               patch->size, local, isSmall(task)});
      m_parts.observer.onEvent(event::Found{task.name(), patch->size});
    } else {
      keep(name, EarlyDownload{task.line().data(),
                               m_parts.downloads.start(m_parts.requests.file(task)),
                               task.size().value_or(0),
                               {},
                               isSmall(task)});
      m_parts.observer.onEvent(event::Found{task.name(), task.size()});
    }
  } catch (const UpdateError&) {
    // No room or no temporary: the step tries again and reports it.
    --m_receiving;
    if (!isSmall(task)) --m_large;
  }
}

// Whether a line names a file the pass will download at its step, as far as can be told now
// without waiting; none while its digest is still being read. `local` gets the file's digest
// when it was known (not for a file stale by its size).
std::optional<bool> DownloadsAhead::staleAhead(const ListedFile& task, std::string& local) {
  if (!task.usable() || !task.md5() || task.name() == names::LAUNCHER_FILE) return false;
  const std::string name{task.name()};
  const KnownFile* looked = m_parts.look.find(task);
  if (looked && looked->md5) {
    local = *looked->md5;
  } else if (!(looked && !looked->stamp) && !LookAhead::wrongSize(looked, task)) {
    std::optional<std::string> ready = m_parts.digests.ready(name);
    if (!ready) return std::nullopt;
    local = std::move(*ready);
  }
  if (!local.empty() && local == *task.md5()) return false;
  // A file is downloaded ahead once per pass, whatever name leads to it, and never again ahead
  // after an attempt.
  const std::string plain = plainName(name);
  if (m_parts.record.attemptsOf(name) > 0 || m_started.contains(plain) ||
      (!m_stepping.empty() && plain == plainName(m_stepping))) {
    return false;
  }
  return !platform::isFolder(name);
}

void DownloadsAhead::tell() {
  if (m_ahead.empty() && m_toldNone) return;
  std::uint64_t arrived = 0;
  for (const auto& [name, ahead] : m_ahead) arrived += m_parts.downloads.bytesArrived(ahead.id);
  m_parts.observer.onEvent(event::Ahead{m_ahead.size(), arrived});
  m_toldNone = m_ahead.empty();
}

// What the downloads started ahead hold, or will once their listed sizes have arrived (a listed
// size bounds its download).
std::uint64_t DownloadsAhead::heldAhead() const {
  std::uint64_t held = m_listed;
  if (m_unsized == 0) return held;
  for (const auto& [name, ahead] : m_ahead) {
    if (ahead.listedSize == 0) held += m_parts.downloads.bytesHeld(ahead.id);
  }
  return held;
}

void DownloadsAhead::keep(const std::string& name, EarlyDownload ahead) {
  const EarlyDownload started = ahead;
  if (!m_ahead.emplace(name, std::move(ahead)).second) {  // one a name: never started twice
    m_parts.downloads.drop(started.id);
    --m_receiving;
    if (!started.small) --m_large;
    return;
  }
  const std::uint64_t listed = started.listedSize;
  m_listed += listed;
  if (listed == 0) ++m_unsized;
}

void DownloadsAhead::forget(std::map<std::string, EarlyDownload>::iterator ahead) {
  m_listed -= ahead->second.listedSize;
  if (ahead->second.listedSize == 0) --m_unsized;
  if (ahead->second.receiving) {
    --m_receiving;
    if (!ahead->second.small) --m_large;
  }
  m_ahead.erase(ahead);
}

std::optional<EarlyDownload> DownloadsAhead::take(const ListedFile& task) {
  const auto found = m_ahead.find(std::string(task.name()));
  if (found == m_ahead.end()) return std::nullopt;
  EarlyDownload ahead = std::move(found->second);
  forget(found);
  if (ahead.line == task.line().data()) return ahead;
  m_parts.downloads.drop(ahead.id);
  return std::nullopt;
}

std::optional<Downloads::Id> DownloadsAhead::takeWhole(const std::string& name) {
  const auto found = m_ahead.find(name);
  if (found == m_ahead.end() || !found->second.patchFrom.empty()) return std::nullopt;
  const Downloads::Id id = found->second.id;
  forget(found);
  return id;
}

}  // namespace updater
