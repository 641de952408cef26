// The digest workers of DigestAhead: each takes reads off the queue, digests the files and hands
// the digests to their slots (digest_ahead.cpp holds what the pass asks of them).
#include <algorithm>

#include "updater/digests/digest_ahead.h"

namespace updater {

namespace {

// Reads a worker claims at once when there are many for each worker.
constexpr std::size_t MOST_CLAIMED = 16;
// A worker that opens a file of this size or more hands back the reads it claimed behind it, so
// that other workers read them meanwhile.
constexpr std::uint64_t LARGE_FILE = std::uint64_t{1} << 20;
// Workers that read at once while the files are small, under SMALL_FILE. Such a file costs little
// more than its open and close, and those take a lock of the process's file table: past a few
// threads they wait on each other (15 workers over 200,000 files of a few bytes took twice as
// long as 4). A file of SMALL_FILE costs its digest far more than that: every worker reads then.
constexpr unsigned SMALL_FILE_WORKERS = 4;
constexpr std::uint64_t SMALL_FILE = std::uint64_t{64} << 10;

}  // namespace

// Workers past SMALL_FILE_WORKERS wait on a condition of their own, so that waking the first
// ones for small files leaves them asleep.
void DigestAhead::wakeWorkers() {
  m_workToDo.notify_all();
  if (m_readersMost > SMALL_FILE_WORKERS) m_moreWorkToDo.notify_all();
}

void DigestAhead::work(unsigned index, std::stop_token stop) {
  std::vector<Read> reads;
  std::unique_lock lock(m_mutex);
  std::condition_variable& wakeUp = index < SMALL_FILE_WORKERS ? m_workToDo : m_moreWorkToDo;
  for (;;) {
    wakeUp.wait(lock, [&] {
      if (stop.stop_requested()) return true;
      if (m_reads.empty() || index >= m_readersMost) return false;
      if (m_reads.front()->second.urgent) return true;
      if (m_bytesAhead >= m_window.bytes) {
        m_roomWanted = true;
        return false;
      }
      return true;
    });
    if (stop.stop_requested()) return;
    claimReads(reads);
    lock.unlock();

    // The slots stay while they are being read, and a name is its slot's key: no lock needed.
    std::size_t stored = 0;
    bool large = false;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      Read& read = reads[i];
      const auto opened = [&](std::uint64_t size) {
        if (size < SMALL_FILE) return;
        large = true;
        // A lock a file, whose digest costs far more.
        std::lock_guard relock(m_mutex);
        if (m_readersMost < m_workerCount) {
          m_readersMost = m_workerCount;
          wakeWorkers();
        }
        if (size >= LARGE_FILE && i + 1 < reads.size()) giveBack(reads, i + 1);
      };
      try {
        const std::stop_callback relay(stop, [&read] { read.stop.request_stop(); });
        read.result = m_memory != nullptr
                          ? m_memory->digest(read.slot->first, read.stop.get_token(), opened,
                                             &read.slot->second.progress)
                          : digestFile(read.slot->first, read.stop.get_token(), opened,
                                       &read.slot->second.progress);
      } catch (...) {
        read.failure = std::current_exception();
      }
      if (stop.stop_requested()) return;
      if (m_passWaits.load(std::memory_order_relaxed) && i + 1 < reads.size()) {
        lock.lock();
        storeReads(reads, stored, i + 1);
        lock.unlock();
        stored = i + 1;
      }
    }
    lock.lock();
    storeReads(reads, stored, reads.size());
    if (!large) m_readersMost = std::min(m_workerCount, SMALL_FILE_WORKERS);
  }
}

// Takes the next reads off the queue, in order: several when there are many for each worker,
// so that small files cost the workers and the pass few turns at the lock.
void DigestAhead::claimReads(std::vector<Read>& reads) {
  reads.clear();
  const std::size_t most = std::clamp<std::size_t>(m_reads.size() / m_workerCount, 1, MOST_CLAIMED);
  do {
    const SlotPtr slot = m_reads.front();
    m_reads.pop_front();
    Slot& s = slot->second;
    s.state = Slot::State::Reading;
    s.reading = std::stop_source();
    s.progress.bytes.store(0, std::memory_order_relaxed);
    s.progress.size.store(0, std::memory_order_relaxed);
    reads.push_back({slot, s.version, m_writes, {}, nullptr, s.reading});
  } while (reads.size() < most && !m_reads.empty() &&
           (m_reads.front()->second.urgent || m_bytesAhead < m_window.bytes));
}

// Puts the claimed reads from index `from` on back at the front of the queue, in their order;
// those that nobody expects any more are dropped.
void DigestAhead::giveBack(std::vector<Read>& reads, std::size_t from) {
  for (std::size_t i = reads.size(); i-- > from;) {
    const SlotPtr slot = reads[i].slot;
    Slot& s = slot->second;
    if (s.expected == 0 && !s.taking) {
      s.state = Slot::State::Idle;
      settle(slot);
      continue;
    }
    s.state = Slot::State::Queued;
    s.urgent = s.urgent || s.taking;
    m_reads.push_front(slot);
  }
  reads.resize(from);
  wakeWorkers();
}

void DigestAhead::storeReads(std::vector<Read>& reads, std::size_t from, std::size_t to) {
  bool digested = false;
  for (std::size_t i = from; i < to; ++i) {
    Read& read = reads[i];
    const SlotPtr slot = read.slot;
    Slot& s = slot->second;
    s.reading = std::stop_source(std::nostopstate);
    if (s.version != read.version || read.result.stopped) {
      // Written while it was read, or broken off: what was read is of no use.
      s.state = Slot::State::Idle;
      if (s.taking || s.expected > 0) {
        queueRead(slot, s.taking);
      } else {
        settle(slot);
      }
      continue;
    }
    s.state = Slot::State::Ready;
    s.urgent = false;
    s.result = std::move(read.result);
    s.failure = std::move(read.failure);
    s.readFrom = read.readFrom;
    digested = digested || s.taking;
    recount(slot);
    settle(slot);
  }
  if (digested) m_digested.notify_one();
}

}  // namespace updater
