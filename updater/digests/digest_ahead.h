// File digests computed ahead of the update pass, on worker threads, in the order of its queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "updater/digests/digest.h"
#include "updater/digests/digest_memory.h"
#include "updater/pass/helper_threads.h"

namespace updater {

// How far the workers may run ahead of the pass: at most `names` names told and not yet taken,
// and no new file started while the files digested and not yet taken hold `bytes` or more.
struct DigestWindow {
  std::size_t names = 8192;
  std::uint64_t bytes = std::uint64_t{64} << 20;
};

// A pool of workers that digest, in order, the names a queue is about to reach, so that each
// step of the queue finds the digest of its file ready.
//
// The pass tells the pool the names its queue reaches next with expect(), in queue order and as
// far as wantsMore() allows, takes each digest with take() at its step, and says with written()
// when it has written a file. As long as nothing but the pass changes the files, take() gives
// what md5sum() would give at that moment:
// - a digest read before the pass last wrote the name is read again;
// - a digest read before the pass wrote any other file is used only when the name still leads to
//   the very file that was read (another name for the same file, say "./a" and "a", is read
//   again);
// - otherwise a name is read once, however often it comes: a digest taken stays known for the
//   next RETAINED names taken.
// Failures keep to md5sum()'s rules: what cannot be opened gives OPEN_FAILED, and a read that
// fails after opening is thrown by the take() of that name, not earlier.
//
// A read under way is broken off as soon as its digest is no longer wanted: the pass wrote the
// name, or went past it without taking it. While the files read are small, only the first few
// workers read (opening and closing many small files at once, threads wait on each other); a
// file of 64 KiB or more brings them all in.
// Workers only read files. expect(), wantsMore(), take() and written() are called from one
// thread, the pass's.
class DigestAhead {
 public:
  // Digests taken and no longer expected that stay known, the most recent ones.
  static constexpr std::size_t RETAINED = 4096;

  // The longest wait of take() between two looks at the stop.
  static constexpr std::chrono::milliseconds MEANWHILE{100};

  // The number of workers when none is given: the hardware's threads, at least 2.
  static unsigned defaultWorkers();

  // Starts `workers` workers (defaultWorkers() when 0) on threads of `threads` (of a pool of its
  // own when none is given). With a `memory`, the workers ask it first, and it learns what they
  // read.
  explicit DigestAhead(unsigned workers = 0, DigestWindow window = {},
                       DigestMemory* memory = nullptr, HelperThreads* threads = nullptr);
  // Stops the workers, breaking off the files they are reading, and waits for them.
  ~DigestAhead();
  DigestAhead(const DigestAhead&) = delete;
  DigestAhead& operator=(const DigestAhead&) = delete;

  // Whether the window has room for another expect().
  bool wantsMore() const noexcept;
  // The queue reaches `name` after every name expected before it. Never tell the pool a name
  // that must not be read.
  void expect(std::string_view name);
  // The digest of `name` as md5sum(name) would give it now, waiting for the workers when it is
  // not ready. Names expected before `name` and not taken are forgotten. A name that was not
  // expected is digested at once, ahead of the others. None when `stop` was requested before
  // the digest was ready; its read is then broken off unless the name is expected again. Throws
  // UpdateError when the file opened but could not be read to its end, DigestError when OpenSSL
  // failed.
  std::optional<std::string> take(std::string_view name, std::stop_token stop = {});
  // How a bounded take ended.
  enum class Taken { Ready, Pending, Stopped };
  // As take(), waiting at most `most`: Ready with the digest in `digest`, Stopped when `stop` was
  // requested first, Pending when the digest is not ready yet: the name stays claimed, and the
  // next takeFor() of it goes on waiting (meanwhile, call nothing of the pool but ready(),
  // progress() and takeFor() of the same name). Throws as take().
  Taken takeFor(std::string_view name, const std::stop_token& stop, std::chrono::milliseconds most,
                std::string& digest);
  // The digest of `name` when a worker has read it and it still holds by take()'s rules; none
  // otherwise, and when its read failed. A hint for work ahead of the queue, taken without waiting
  // and changing nothing take() gives (take() has the last word); the names expected so far are
  // handed to the workers.
  std::optional<std::string> ready(std::string_view name);
  // How far a worker has read `name`: the bytes of its size; none unless a worker reads it now.
  struct Progress {
    std::uint64_t bytes = 0;
    std::uint64_t size = 0;
  };
  std::optional<Progress> progress(std::string_view name);
  // The pass has written the file `name`: what was read of it before is forgotten.
  void written(std::string_view name);

 private:
  // What the pool knows of one name.
  struct Slot {
    enum class State { Idle, Queued, Reading, Ready };
    State state = State::Idle;
    bool urgent = false;         // take() waits for it: read before the window's limits
    bool taking = false;         // take() holds it
    std::size_t expected = 0;    // its entries in m_expected
    std::uint64_t version = 0;   // bumped when its digest is forgotten; drops a read under way
    std::uint64_t readFrom = 0;  // m_writes when its read began
    FileDigest result;
    std::exception_ptr failure;       // of its read, thrown by take()
    std::uint64_t counted = 0;        // its bytes in m_bytesAhead
    std::uint64_t retainedAs = 0;     // serial of its entry in m_retained; 0 when not retained
    std::size_t retainedEntries = 0;  // entries of m_retained that point to it
    // Stops the read under way once nobody wants its digest any more.
    std::stop_source reading{std::nostopstate};
    ReadProgress progress;  // of the read under way
  };
  // Not noexcept on purpose: the standard library then keeps each name's hash in the table
  // instead of hashing the names of a bucket again at every look-up.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  using Slots = std::unordered_map<std::string, Slot, NameHash, std::equal_to<>>;
  using SlotPtr = Slots::value_type*;

  // A read a worker has claimed, and what came of it.
  struct Read {
    SlotPtr slot;
    std::uint64_t version;
    std::uint64_t readFrom;
    FileDigest result;
    std::exception_ptr failure;
    std::stop_source stop;  // requested by the pool, or when the worker stops
  };

  void work(unsigned index, std::stop_token stop);
  void wakeWorkers();
  void claimReads(std::vector<Read>& reads);
  void giveBack(std::vector<Read>& reads, std::size_t from);
  void storeReads(std::vector<Read>& reads, std::size_t from, std::size_t to);
  void tellPending();
  SlotPtr slotFor(std::string_view name);
  void queueRead(SlotPtr slot, bool urgent);
  void hurry(SlotPtr slot);
  void forgetDigest(SlotPtr slot);
  void dropExpectation(SlotPtr slot);
  void dropIfUnwanted(SlotPtr slot);
  void abandonRead(SlotPtr slot);
  void recount(SlotPtr slot);
  void settle(SlotPtr slot);
  void retain(SlotPtr slot);
  // Waits at most `most` for the slot's digest.
  Taken waitForDigest(std::unique_lock<std::mutex>& lock, SlotPtr slot, const std::stop_token& stop,
                      std::chrono::milliseconds most);

  const DigestWindow m_window;
  DigestMemory* const m_memory;
  unsigned m_workerCount = 0;
  // The workers below this index may claim reads: fewer while the files read are small.
  unsigned m_readersMost = 0;
  std::mutex m_mutex;
  std::condition_variable m_workToDo;      // workers wait for reads
  std::condition_variable m_moreWorkToDo;  // the workers that read only while files are large
  std::condition_variable_any m_digested;  // take() waits for a read to end, or for its stop
  std::atomic<bool> m_passWaits{false};    // workers then store what they have read at once
  bool m_roomWanted = false;               // a worker waits for the window's bytes to shrink
  Slots m_slots;
  std::deque<SlotPtr> m_reads;     // names to read, in queue order; urgent ones in front
  std::deque<SlotPtr> m_expected;  // one entry per name told and not yet taken, in order
  std::deque<std::pair<SlotPtr, std::uint64_t>> m_retained;  // with the serial of retirement
  std::uint64_t m_retirements = 0;
  std::uint64_t m_writes = 0;      // files the pass has written
  std::uint64_t m_bytesAhead = 0;  // of digests ready and still expected
  SlotPtr m_claimed = nullptr;     // the name a takeFor() waits for, until it has its digest
  bool m_claimedExpected = false;  // that name was expected
  // Names expected and not yet handed to the workers, told in batches: the pass's own.
  std::vector<std::string> m_pending;
  std::size_t m_pendingCount = 0;
  std::unique_ptr<HelperThreads> m_ownThreads;  // when none were given
  std::vector<HelperThreads::Job> m_workers;    // last: they start once the rest is ready
};

}  // namespace updater
