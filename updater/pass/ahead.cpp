// The look-ahead and the scheduler's downloads ahead of the queue: the stale files the queue
// reaches next are downloaded while the front works on the lines before them, within bounds on
// transfers, bytes and open files; each is checked and placed only at its own line's step.
#include "updater/pass/ahead.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "names/names.h"
#include "platform/files.h"
#include "updater/pass/scheduler.h"
#include "updater/pass/update_error.h"

namespace updater {

void LookAhead::advance(FileQueue& queue) {
  // Lines of a batch: enough to share between threads, few enough to stay in the caches.
  constexpr std::size_t BATCH = 2048;
  if (m_probed.size() > m_window / 2 || !m_digests.wantsMore()) return;
  std::size_t room = m_window - m_probed.size();
  std::vector<Probe>& batch = m_batch;
  while (room > 0) {
    batch.clear();
    while (batch.size() < std::min(room, BATCH)) {
      const ListedFile* line = queue.peek(m_told);
      if (line == nullptr) break;
      batch.emplace_back().line = line;
    }
    if (batch.empty()) return;
    room -= batch.size();
    probeAll(batch);
    for (Probe& next : batch) {
      if (!next.line->usable() || !next.line->md5()) continue;
      if (next.found.local.looked) {
        next.found.writes = m_writes;
        m_probed.insert_or_assign(next.line->line().data(), std::move(next.found));
      }
      if (next.read) m_digests.expect(next.line->name());
      if (next.found.verdict == Verdict::Stale) {
        m_observer.onEvent(event::Found{next.line->name(), next.line->size()});
      }
    }
  }
}

// Looks up the stamp of a line's file when it may judge it (with nothing remembered, only a
// listed size can) and what the memory holds for the file.
void LookAhead::probe(Probe& next) const {
  const ListedFile& line = *next.line;
  if (!line.usable() || !line.md5()) return;
  next.read = true;
  if (m_memoryHeld == 0 && !line.size()) return;
  LocalFile& local = next.found.local;
  const std::string name{line.name()};
  local.looked = true;
  local.stamp = platform::stampOf(name);
  next.found.verdict = judge(line, local);
  if (next.found.verdict == Verdict::Unknown && m_memoryHeld > 0) {
    if (std::optional<Remembered> known = m_memory.recall(name, *local.stamp)) {
      local.md5 = std::move(known->md5);
      next.found.verdict = judge(line, local);
    }
  }
  // A stale file a patch may make is read too: its digest tells which patch (the launcher's own
  // file is not: nothing is downloaded ahead for it, and the hand-off reads it itself).
  next.read = next.found.verdict == Verdict::Unknown ||
              (readsForPatch(line, local) && line.name() != names::LAUNCHER_FILE);
}

// On most systems a look-up waits on the file system far more than it computes: a large batch is
// probed on several threads at once.
void LookAhead::probeAll(std::vector<Probe>& batch) const {
  constexpr std::size_t LEAST_PER_THREAD = 256;
  constexpr unsigned MOST_THREADS = 4;
  static const unsigned cores = std::thread::hardware_concurrency();  // reads a file each time
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(cores, batch.size() / LEAST_PER_THREAD), 1, MOST_THREADS);
  m_threads.runAll(batch.size(), threads, [this, &batch](std::size_t i) { probe(batch[i]); });
}

bool LookAhead::knownCurrent(const ListedFile& line) const {
  const auto found = m_probed.find(line.line().data());
  return found != m_probed.end() && found->second.verdict == Verdict::Current &&
         found->second.writes == m_writes;
}

LocalFile LookAhead::find(const ListedFile& line) {
  const auto found = m_probed.find(line.line().data());
  if (found != m_probed.end()) {
    ProbedFile& probed = found->second;
    if (probed.writes == m_writes) return probed.local;
    if (platform::stampOf(std::string(line.name())) == probed.local.stamp) {
      probed.writes = m_writes;
      return probed.local;
    }
    m_probed.erase(found);
  }
  LocalFile local;
  if (line.size()) {  // a stamp alone may judge it
    local.stamp = platform::stampOf(std::string(line.name()));
    local.looked = local.stamp.has_value();
  }
  return local;
}

LocalFile LookAhead::take(const ListedFile& line) {
  LocalFile local = find(line);
  m_probed.erase(line.line().data());
  return local;
}

// A file listed no larger than SMALL_FILE; over HTTP/2, one listed with no size too (its answer
// may tell otherwise: learnSizes()).
bool Scheduler::isSmall(const ListedFile& line) const {
  return line.size() ? *line.size() <= SMALL_FILE : m_downloads.multiplexed();
}

// Whether another download ahead may start for `line`: at most transfers - 1 receiving at once
// (one is left for the front's own), or SMALL_AT_ONCE of small files over HTTP/2; at most
// MOST_WAITING received and waiting for their steps, and the pass's share of open files for
// temporaries (OpenFiles::ahead) in all. A download that has been received no longer counts as
// receiving: it waits for its step without taking a connection.
bool Scheduler::roomFor(const ListedFile& line) const {
  if (m_ahead.size() - m_receiving >= MOST_WAITING || m_ahead.size() >= m_files) return false;
  if (!m_downloads.multiplexed()) return m_receiving < m_most;  // a connection each
  if (isSmall(line)) {
    constexpr std::size_t FEW = 8;
    const std::size_t small = m_receiving - std::min(m_large, m_receiving);
    return small < SMALL_AT_ONCE && (small < FEW || m_smallBytes < SMALL_BYTES_AT_ONCE);
  }
  return m_large < m_most;
}

// A download ahead with no listed size whose answer tells that its file is large counts as large
// from then on.
void Scheduler::learnSizes() {
  if (m_untold == 0) return;
  for (auto& [name, ahead] : m_ahead) {
    if (ahead.listedSize > 0 || !ahead.patchFrom.empty() || ahead.told) continue;
    const std::optional<std::uint64_t> told = m_downloads.sizeTold(ahead.id);
    if (!told) continue;
    ahead.told = true;
    --m_untold;
    if (ahead.small && *told > SMALL_FILE) {
      ahead.small = false;
      if (ahead.receiving) ++m_large;
    } else if (ahead.small && ahead.receiving) {
      ahead.flight = *told;
      m_smallBytes += ahead.flight;
    }
  }
}

// Counts the downloads ahead whose transfers have ended as received.
void Scheduler::settleReceived() {
  // Nothing to look at while no transfer has ended.
  const std::uint64_t count = m_downloads.receivedCount();
  if (count == m_receivedCount || m_receiving == 0) return;
  m_receivedCount = count;
  for (auto& [name, ahead] : m_ahead) {
    if (!ahead.receiving || !m_downloads.received(ahead.id)) continue;
    ahead.receiving = false;
    --m_receiving;
    if (!ahead.small) --m_large;
    m_smallBytes -= std::exchange(ahead.flight, 0);
  }
}

// Starts the downloads of the stale lines the queue reaches next, in its order, as far as the
// look-ahead has told the digest workers; none while those ahead hold options.aheadBytes or more.
void Scheduler::startAhead() {
  settleReceived();
  learnSizes();
  const FileQueue::Position& told = m_look->told();
  while (heldAhead() < m_options.aheadBytes && m_scanned.before(told)) {
    FileQueue::Position next = m_scanned;
    const ListedFile* line = m_queue->peek(next);
    if (line == nullptr || !roomFor(*line)) return;
    if (m_look->knownCurrent(*line)) {
      m_scanned = next;
      continue;
    }
    std::string local;
    const std::optional<bool> stale = staleAhead(*line, local);
    if (!stale) return;
    m_scanned = next;
    if (*stale) startFor(*line, local);
  }
}

void Scheduler::startFor(const ListedFile& line, const std::string& local) {
  const std::string name{line.name()};
  m_started.insert(plainName(name));
  m_kept->sweepFolderOf(name);
  const std::optional<PatchField> patch = line.patchFrom(local);
  // A patch's size is listed with it.
  const bool small = patch && !line.size() ? patch->size <= SMALL_FILE : isSmall(line);
  try {
    ++m_receiving;  // before the start, which may throw: undone below
    if (!small) ++m_large;
    if (patch) {
      keep(name,
           EarlyDownload{line.line().data(), m_downloads.start(m_requests.patch(line, *patch)),
                         patch->size, local, small});
      m_observer.onEvent(event::Found{line.name(), patch->size});
    } else {
      Request request = m_requests.file(line);
      if (!line.size()) {
        // Counted by its answer; a stale file by its local size until then.
        request.aheadRoom = &m_room;
        if (const std::optional<platform::FileStamp> stamp = platform::stampOf(name)) {
          request.aheadFrom = stamp->size;
        }
      }
      keep(name,
           EarlyDownload{
               line.line().data(), m_downloads.start(request), line.size().value_or(0), {}, small});
      m_observer.onEvent(event::Found{line.name(), line.size()});
    }
  } catch (const UpdateError&) {
    // No room or no temporary: the step tries again and reports it.
    --m_receiving;
    if (!small) --m_large;
  }
}

// Whether a line names a file the pass will download at its step, as far as can be told now
// without waiting; none while its digest is still being read. `local` gets the file's digest
// when it is known (for a file stale by its size, only when a patch may make it).
std::optional<bool> Scheduler::staleAhead(const ListedFile& line, std::string& local) {
  if (!line.usable() || !line.md5() || line.name() == names::LAUNCHER_FILE) return false;
  const std::string name{line.name()};
  LocalFile found = m_look->find(line);
  Verdict verdict = judge(line, found);
  if (verdict == Verdict::Unknown) {
    found.md5 = m_digests->ready(name);
    if (!found.md5) return std::nullopt;
    verdict = judge(line, found);
  }
  if (verdict == Verdict::Current) return false;
  // A file is downloaded ahead once per pass, whatever name leads to it, and never again ahead
  // after an attempt, nor while its step is under way.
  const std::string plain = plainName(name);
  if (m_record.attemptsOf(name) > 0 || m_started.contains(plain) ||
      (!m_stepping.empty() && plain == plainName(m_stepping))) {
    return false;
  }
  if (platform::isFolder(name)) return false;
  // Stale by its size, and a patch may make it: its digest (read ahead) tells which.
  if (readsForPatch(line, found)) {
    found.md5 = m_digests->ready(name);
    if (!found.md5) return std::nullopt;
  }
  local = found.md5.value_or(std::string());
  return true;
}

// Tells the observer what the downloads ahead have received (Ahead), unless none was under way
// since it last told that none is.
void Scheduler::tellAhead() {
  if (m_ahead.empty() && m_toldNone) return;
  std::uint64_t arrived = 0;
  for (const auto& [name, ahead] : m_ahead) arrived += m_downloads.bytesArrived(ahead.id);
  m_observer.onEvent(event::Ahead{m_ahead.size(), arrived});
  m_toldNone = m_ahead.empty();
}

// What the downloads started ahead hold, or will once their sizes have arrived: the listed sizes
// (a listed size bounds its download), and what those without one take or wait to take of
// m_room.
std::uint64_t Scheduler::heldAhead() const {
  return m_unsized == 0 ? m_listed : m_listed + m_room.asked();
}

// Adds the entry of a download started ahead.
void Scheduler::keep(const std::string& name, EarlyDownload ahead) {
  const EarlyDownload started = ahead;
  const auto [entry, added] = m_ahead.emplace(name, std::move(ahead));
  if (!added) {  // one a name: never started twice
    m_downloads.drop(started.id);
    --m_receiving;
    if (!started.small) --m_large;
    return;
  }
  m_listed += started.listedSize;
  m_room.setListed(m_listed);
  if (started.small) {
    entry->second.flight = started.listedSize;
    m_smallBytes += started.listedSize;
  }
  if (started.listedSize == 0) ++m_unsized;
  if (started.listedSize == 0 && started.patchFrom.empty()) ++m_untold;
}

// Drops the entry of a download ahead (taken over, or dropped).
void Scheduler::forget(std::map<std::string, EarlyDownload>::iterator ahead) {
  m_downloads.leaveAhead(ahead->second.id);  // never held from here on
  m_smallBytes -= ahead->second.flight;
  m_listed -= ahead->second.listedSize;
  m_room.setListed(m_listed);
  if (ahead->second.listedSize == 0) --m_unsized;
  if (ahead->second.listedSize == 0 && ahead->second.patchFrom.empty() && !ahead->second.told) {
    --m_untold;
  }
  if (ahead->second.receiving) {
    --m_receiving;
    if (!ahead->second.small) --m_large;
  }
  m_ahead.erase(ahead);
}

// The download started ahead for this very line, taken over; one started for an earlier line of
// the same name that did not come to it is dropped.
std::optional<Scheduler::EarlyDownload> Scheduler::takeAhead(const ListedFile& line) {
  const auto found = m_ahead.find(std::string(line.name()));
  if (found == m_ahead.end()) return std::nullopt;
  EarlyDownload ahead = std::move(found->second);
  forget(found);
  if (ahead.line == line.line().data()) return ahead;
  m_downloads.drop(ahead.id);
  return std::nullopt;
}

// The download of the whole file `name` under way ahead, whatever line it is for, taken over.
std::optional<Downloads::Id> Scheduler::takeWholeAhead(const std::string& name) {
  const auto found = m_ahead.find(name);
  if (found == m_ahead.end() || !found->second.patchFrom.empty()) return std::nullopt;
  const Downloads::Id id = found->second.id;
  forget(found);
  return id;
}

}  // namespace updater
