// The look ahead of the queue: what the files of the lines the queue reaches next are, by their
// stamps and the digest memory, and which of them the digest workers are to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/reading.h"
#include "updater/digests/digest_ahead.h"
#include "updater/digests/digest_memory.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"

namespace updater {

// What the look-ahead found of a line's file: its stamp, the digest the memory holds for it, and
// the count of files the pass had written then.
struct KnownFile {
  std::optional<platform::FileStamp> stamp;
  std::optional<std::string> md5;
  std::uint64_t writes = 0;
  bool current = false;  // the digest remembered is the line's: nothing to do at its step
};

class LookAhead {
 public:
  // `writes` counts the files the pass has written; what was found before a write is looked up
  // again before it is used. `observer` is told of the files found stale on the way (Found).
  LookAhead(DigestAhead& digests, DigestMemory& memory, HelperThreads& threads, std::size_t window,
            const std::uint64_t& writes, PassObserver& observer)
      : m_digests(digests),
        m_threads(threads),
        m_memory(memory),
        m_memoryHeld(memory.size()),
        m_window(window),
        m_writes(writes),
        m_observer(observer) {}

  // Tells the digest workers the names the queue reaches next, as far as their window reaches;
  // names that must not be read are left out, and so are files whose size already marks them
  // stale (their step does not read them either). Files found stale without a read (missing, of
  // another size, or remembered with another digest) are told to the observer. A file the digest
  // memory holds is not read: its digest is kept for its line's step. Lines are taken once half the
  // window is used, in batches examined on several threads at once.
  void advance(FileQueue& queue);
  // How far the lines were told to the digest workers.
  const FileQueue::Position& told() const noexcept { return m_told; }

  // Whether the look-ahead found the line's file current by the memory and the pass has written
  // nothing since: the line needs no more work, not even reading it again.
  bool knownCurrent(const ListedFile& task) const;
  // What the look-ahead found of this line's file, when it still holds: nothing was written
  // since, or the name still leads to the file it found; none otherwise.
  KnownFile* find(const ListedFile& task);
  // As find(), and the line is forgotten: its step has come.
  std::optional<KnownFile> take(const ListedFile& task);

  // Whether the line's size marks its file stale, from what was found of it when that holds.
  static bool wrongSize(const KnownFile* looked, const ListedFile& task);

 private:
  // A line the look-ahead takes, and what examine() found of it.
  struct Examined {
    const ListedFile* task = nullptr;
    bool stamped = false;  // the stamp was looked up
    std::optional<platform::FileStamp> stamp;
    std::optional<std::string> md5;  // remembered for the file
    bool current = false;            // the digest remembered is the line's
    bool read = false;               // the digest workers are to read the file
    bool stale = false;              // stale without a read
  };
  void examine(Examined& next) const;
  void examineAll(std::vector<Examined>& batch) const;

  DigestAhead& m_digests;
  HelperThreads& m_threads;
  DigestMemory& m_memory;
  const std::size_t m_memoryHeld;  // what the memory held at the start
  const std::size_t m_window;
  const std::uint64_t& m_writes;
  PassObserver& m_observer;
  FileQueue::Position m_told;  // the lines from the front up to here are told to m_digests
  std::unordered_map<const char*, KnownFile> m_looked;  // by the line's first byte
  std::vector<Examined> m_batch;  // kept, so that its memory is not taken afresh each time
};

}  // namespace updater
