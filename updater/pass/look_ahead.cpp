#include "updater/pass/look_ahead.h"

#include <algorithm>
#include <thread>

namespace updater {

void LookAhead::advance(FileQueue& queue) {
  // Lines of a batch: enough to share between threads, few enough to stay in the caches.
  constexpr std::size_t BATCH = 2048;
  if (m_looked.size() > m_window / 2 || !m_digests.wantsMore()) return;
  std::size_t room = m_window - m_looked.size();
  std::vector<Examined>& batch = m_batch;
  while (room > 0) {
    batch.clear();
    while (batch.size() < std::min(room, BATCH)) {
      const ListedFile* task = queue.peek(m_told);
      if (task == nullptr) break;
      batch.emplace_back().task = task;
    }
    if (batch.empty()) return;
    room -= batch.size();
    examineAll(batch);
    for (Examined& next : batch) {
      if (!next.task->usable()) continue;
      if (next.stamped) {
        m_looked.insert_or_assign(
            next.task->line().data(),
            KnownFile{next.stamp, std::move(next.md5), m_writes, next.current});
      }
      if (next.read) m_digests.expect(next.task->name());
      if (next.stale) m_observer.onEvent(event::Found{next.task->name(), next.task->size()});
    }
  }
}

// Looks up the stamp of a line's file when it needs one (with nothing remembered, only a listed
// size does) and what the memory holds for the file.
void LookAhead::examine(Examined& next) const {
  const ListedFile& task = *next.task;
  if (!task.usable()) return;
  next.stamped = m_memoryHeld > 0 || task.size();
  next.read = true;
  if (!next.stamped) return;
  const std::string name{task.name()};
  next.stamp = platform::stampOf(name);
  if (!next.stamp) {  // nothing there to read: stale without a read
    next.read = false;
    next.stale = task.md5().has_value();
    return;
  }
  if (task.size() && next.stamp->size != *task.size()) {
    next.read = false;
    next.stale = task.md5().has_value();
    return;
  }
  if (m_memoryHeld == 0) return;
  if (std::optional<Remembered> known = m_memory.recall(name, *next.stamp)) {
    next.md5 = std::move(known->md5);
    next.current = task.md5() && *next.md5 == *task.md5();
    next.stale = task.md5() && !next.current;
    next.read = false;
  }
}

// On most systems a look-up waits on the file system far more than it computes: a large batch is
// examined on several threads at once.
void LookAhead::examineAll(std::vector<Examined>& batch) const {
  constexpr std::size_t LEAST_PER_THREAD = 256;
  constexpr unsigned MOST_THREADS = 4;
  static const unsigned cores = std::thread::hardware_concurrency();  // reads a file each time
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(cores, batch.size() / LEAST_PER_THREAD), 1, MOST_THREADS);
  m_threads.runAll(batch.size(), threads, [this, &batch](std::size_t i) { examine(batch[i]); });
}

bool LookAhead::knownCurrent(const ListedFile& task) const {
  const auto found = m_looked.find(task.line().data());
  return found != m_looked.end() && found->second.current && found->second.writes == m_writes;
}

KnownFile* LookAhead::find(const ListedFile& task) {
  const auto found = m_looked.find(task.line().data());
  if (found == m_looked.end()) return nullptr;
  KnownFile& looked = found->second;
  if (looked.writes != m_writes) {
    if (platform::stampOf(std::string(task.name())) != looked.stamp) {
      m_looked.erase(found);
      return nullptr;
    }
    looked.writes = m_writes;
  }
  return &looked;
}

std::optional<KnownFile> LookAhead::take(const ListedFile& task) {
  std::optional<KnownFile> looked;
  if (KnownFile* found = find(task)) looked = std::move(*found);
  m_looked.erase(task.line().data());
  return looked;
}

bool LookAhead::wrongSize(const KnownFile* looked, const ListedFile& task) {
  if (!task.size()) return false;
  if (looked == nullptr) {
    const std::optional<platform::FileStamp> stamp = platform::stampOf(std::string(task.name()));
    return stamp && stamp->size != *task.size();
  }
  return looked->stamp && looked->stamp->size != *task.size();
}

}  // namespace updater
