#include "updater/pass/look_ahead.h"

#include <algorithm>
#include <thread>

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
  next.read = next.found.verdict == Verdict::Unknown;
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

}  // namespace updater
