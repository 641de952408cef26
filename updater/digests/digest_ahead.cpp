#include "updater/digests/digest_ahead.h"

#include <algorithm>

namespace updater {

namespace {

// Names told to the workers at once; each telling takes the lock that they share.
constexpr std::size_t TELL_BATCH = 64;

}  // namespace

unsigned DigestAhead::defaultWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

DigestAhead::DigestAhead(unsigned workers, DigestWindow window, DigestMemory* memory,
                         HelperThreads* threads)
    : m_window(window), m_memory(memory), m_workerCount(workers == 0 ? defaultWorkers() : workers) {
  m_readersMost = m_workerCount;
  // Room for every name the window holds and those retained, so that the table never grows.
  m_slots.reserve(m_window.names + RETAINED);
  if (threads == nullptr) {
    m_ownThreads = std::make_unique<HelperThreads>();
    threads = m_ownThreads.get();
  }
  m_workers.reserve(m_workerCount);
  for (unsigned i = 0; i < m_workerCount; ++i) {
    m_workers.push_back(
        threads->run([this, i](std::stop_token stop) { work(i, std::move(stop)); }));
  }
}

DigestAhead::~DigestAhead() {
  for (HelperThreads::Job& worker : m_workers) worker.requestStop();
  {
    std::lock_guard lock(m_mutex);
    m_readersMost = m_workerCount;
    wakeWorkers();
  }
  m_workers.clear();
}

bool DigestAhead::wantsMore() const noexcept {
  return m_expected.size() + m_pendingCount < m_window.names;
}

void DigestAhead::expect(std::string_view name) {
  if (m_pendingCount == m_pending.size()) {
    m_pending.emplace_back(name);
  } else {
    m_pending[m_pendingCount].assign(name);
  }
  if (++m_pendingCount == TELL_BATCH) {
    std::lock_guard lock(m_mutex);
    tellPending();
  }
}

void DigestAhead::tellPending() {
  bool queued = false;
  for (std::size_t i = 0; i < m_pendingCount; ++i) {
    const SlotPtr slot = slotFor(m_pending[i]);
    Slot& s = slot->second;
    s.retainedAs = 0;
    ++s.expected;
    m_expected.push_back(slot);
    if (s.state == Slot::State::Idle) {
      queueRead(slot, false);
      queued = true;
    }
    recount(slot);
  }
  m_pendingCount = 0;
  if (queued) wakeWorkers();
}

std::optional<std::string> DigestAhead::take(std::string_view name, std::stop_token stop) {
  std::string digest;
  for (;;) {
    const Taken taken = takeFor(name, stop, MEANWHILE, digest);
    if (taken == Taken::Ready) return digest;
    if (taken == Taken::Stopped) return std::nullopt;
  }
}

DigestAhead::Taken DigestAhead::takeFor(std::string_view name, const std::stop_token& stop,
                                        std::chrono::milliseconds most, std::string& digest) {
  std::unique_lock lock(m_mutex);
  if (m_claimed == nullptr || m_claimed->first != name) {
    tellPending();
    // Mostly the name expected next.
    SlotPtr found =
        !m_expected.empty() && m_expected.front()->first == name ? m_expected.front() : nullptr;
    if (found == nullptr) {
      const auto at = m_slots.find(name);
      if (at != m_slots.end()) found = &*at;
    }
    m_claimedExpected = found != nullptr && found->second.expected > 0;
    if (m_claimedExpected) {
      // Names told before this one that the pass went past without taking them.
      while (m_expected.front() != found) {
        const SlotPtr skipped = m_expected.front();
        m_expected.pop_front();
        dropExpectation(skipped);
      }
      m_expected.pop_front();
    }
    m_claimed = m_claimedExpected ? found : slotFor(name);
    m_claimed->second.retainedAs = 0;
    m_claimed->second.taking = true;
  }
  const SlotPtr slot = m_claimed;
  Slot& s = slot->second;
  const Taken taken = waitForDigest(lock, slot, stop, most);
  if (taken == Taken::Pending) return taken;
  m_claimed = nullptr;
  s.taking = false;
  if (m_claimedExpected) --s.expected;
  recount(slot);
  if (taken == Taken::Stopped) {  // a read nobody else wants is broken off
    dropIfUnwanted(slot);
    return taken;
  }
  digest = s.result.digest;
  const std::exception_ptr failure = s.failure;
  settle(slot);
  // Workers held back by the window's bytes may go on.
  if (m_roomWanted && m_bytesAhead < m_window.bytes && !m_reads.empty()) {
    m_roomWanted = false;
    wakeWorkers();
  }
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  return Taken::Ready;
}

std::optional<std::string> DigestAhead::ready(std::string_view name) {
  std::lock_guard lock(m_mutex);
  // The names told so far are for the workers now: the pass asks after them while its front does
  // other work than taking digests (a download), which would otherwise hold them back.
  tellPending();
  const auto found = m_slots.find(name);
  if (found == m_slots.end()) return std::nullopt;
  const Slot& s = found->second;
  if (s.state != Slot::State::Ready || s.failure) return std::nullopt;
  // As take() has it: after other files were written, the digest holds while the name still
  // leads to the file that was read (stampOf() outside the lock would cost no less).
  if (s.readFrom != m_writes && platform::stampOf(found->first) != s.result.stamp) {
    return std::nullopt;
  }
  return s.result.digest;
}

std::optional<DigestAhead::Progress> DigestAhead::progress(std::string_view name) {
  std::lock_guard lock(m_mutex);
  const auto found = m_slots.find(name);
  if (found == m_slots.end() || found->second.state != Slot::State::Reading) return std::nullopt;
  const ReadProgress& read = found->second.progress;
  return Progress{read.bytes.load(std::memory_order_relaxed),
                  read.size.load(std::memory_order_relaxed)};
}

void DigestAhead::written(std::string_view name) {
  std::lock_guard lock(m_mutex);
  tellPending();
  ++m_writes;
  const auto found = m_slots.find(name);
  if (found == m_slots.end()) return;
  const SlotPtr slot = &*found;
  forgetDigest(slot);
  if (slot->second.state == Slot::State::Idle && slot->second.expected > 0) {
    queueRead(slot, false);
    m_workToDo.notify_one();
  }
  settle(slot);
}

DigestAhead::SlotPtr DigestAhead::slotFor(std::string_view name) {
  auto found = m_slots.find(name);
  if (found == m_slots.end()) found = m_slots.try_emplace(std::string(name)).first;
  return &*found;
}

// Urgent reads go first and wake the workers; the callers of others wake them when they are done.
void DigestAhead::queueRead(SlotPtr slot, bool urgent) {
  Slot& s = slot->second;
  s.state = Slot::State::Queued;
  s.urgent = urgent;
  if (urgent) {
    m_reads.push_front(slot);
    wakeWorkers();
  } else {
    m_reads.push_back(slot);
  }
}

// Moves a queued read to the front and lets it pass the window's limits.
void DigestAhead::hurry(SlotPtr slot) {
  if (slot->second.urgent) return;
  const auto at = std::find(m_reads.begin(), m_reads.end(), slot);
  if (at != m_reads.end()) m_reads.erase(at);
  queueRead(slot, true);
}

void DigestAhead::forgetDigest(SlotPtr slot) {
  Slot& s = slot->second;
  abandonRead(slot);
  ++s.version;
  s.result = {};
  s.failure = nullptr;
  if (s.state == Slot::State::Ready) s.state = Slot::State::Idle;
  recount(slot);
}

void DigestAhead::dropExpectation(SlotPtr slot) {
  --slot->second.expected;
  recount(slot);
  dropIfUnwanted(slot);
}

// Once nobody expects or takes the slot's digest, its read leaves the queue or is broken off.
void DigestAhead::dropIfUnwanted(SlotPtr slot) {
  Slot& s = slot->second;
  if (s.expected == 0 && !s.taking) {
    if (s.state == Slot::State::Queued) {
      m_reads.erase(std::find(m_reads.begin(), m_reads.end(), slot));
      s.state = Slot::State::Idle;
    }
    abandonRead(slot);
  }
  settle(slot);
}

// Breaks off the read of the slot's file if one is under way; the worker hands back a stopped
// result, which is never taken for a digest.
void DigestAhead::abandonRead(SlotPtr slot) {
  Slot& s = slot->second;
  if (s.state == Slot::State::Reading && s.reading.stop_possible()) s.reading.request_stop();
}

// Bytes of digests that are ready and still expected hold the workers back.
void DigestAhead::recount(SlotPtr slot) {
  Slot& s = slot->second;
  const std::uint64_t bytes =
      s.state == Slot::State::Ready && s.expected > 0 && s.result.stamp ? s.result.stamp->size : 0;
  m_bytesAhead = m_bytesAhead - s.counted + bytes;
  s.counted = bytes;
}

// A slot nobody waits for is retained while it holds a digest, and erased otherwise.
void DigestAhead::settle(SlotPtr slot) {
  Slot& s = slot->second;
  if (s.expected > 0 || s.taking || s.state == Slot::State::Queued ||
      s.state == Slot::State::Reading)
    return;
  if (s.state == Slot::State::Ready && !s.failure) {
    if (s.retainedAs == 0) retain(slot);
    return;
  }
  s.retainedAs = 0;
  if (s.retainedEntries == 0) m_slots.erase(m_slots.find(slot->first));
}

void DigestAhead::retain(SlotPtr slot) {
  slot->second.retainedAs = ++m_retirements;
  ++slot->second.retainedEntries;
  m_retained.emplace_back(slot, m_retirements);
  while (m_retained.size() > RETAINED) {
    const auto [oldest, serial] = m_retained.front();
    m_retained.pop_front();
    Slot& s = oldest->second;
    --s.retainedEntries;
    if (s.retainedAs == serial) forgetDigest(oldest);
    settle(oldest);
  }
}

DigestAhead::Taken DigestAhead::waitForDigest(std::unique_lock<std::mutex>& lock, SlotPtr slot,
                                              const std::stop_token& stop,
                                              std::chrono::milliseconds most) {
  Slot& s = slot->second;
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    if (s.state == Slot::State::Ready) {
      if (s.readFrom == m_writes) return Taken::Ready;
      // Files were written since this one was read: its digest holds if the name still leads
      // to the file that was read.
      if (!s.failure && platform::stampOf(slot->first) == s.result.stamp) {
        s.readFrom = m_writes;
        return Taken::Ready;
      }
      forgetDigest(slot);
    }
    if (s.state == Slot::State::Idle) {
      queueRead(slot, true);
    } else if (s.state == Slot::State::Queued) {
      hurry(slot);
    }
    if (stop.stop_requested()) return Taken::Stopped;
    m_passWaits.store(true, std::memory_order_relaxed);
    const bool ready =
        m_digested.wait_until(lock, stop, until, [&] { return s.state == Slot::State::Ready; });
    m_passWaits.store(false, std::memory_order_relaxed);
    if (!ready) return stop.stop_requested() ? Taken::Stopped : Taken::Pending;
  }
}

}  // namespace updater
