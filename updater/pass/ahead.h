// What the pass does ahead of the front of its queue: the look-ahead probes the lines the queue
// reaches next (their files' stamps, the digest memory) and tells the digest workers which files
// to read; the scheduler's downloads ahead (in ahead.cpp too) fetch the stale ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "updater/digests/digest_ahead.h"
#include "updater/digests/digest_memory.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"

namespace updater {

// What the look-ahead found of a line's file, and the count of files the pass had written then.
struct ProbedFile {
  LocalFile local;
  std::uint64_t writes = 0;
  Verdict verdict = Verdict::Unknown;
};

class LookAhead {
 public:
  // `window`: the most lines probed and not yet taken. `observer` is told of the files found
  // stale on the way (Found).
  LookAhead(DigestAhead& digests, DigestMemory& memory, HelperThreads& threads,
            PassObserver& observer, std::size_t window)
      : m_digests(digests),
        m_threads(threads),
        m_memory(memory),
        m_observer(observer),
        m_memoryHeld(memory.size()),
        m_window(window) {}

  // Probes the lines the queue reaches next, as far as the digest workers' window reaches, and
  // tells the workers the names to read: not those that must not be read, nor files whose stamp
  // already judges them (a file the memory holds is not read: its digest is kept for its line's
  // step). Files found stale without a read are told to the observer. Lines are taken once half
  // the window is used, in batches probed on several threads at once.
  void advance(FileQueue& queue);
  // How far the lines were told to the digest workers.
  const FileQueue::Position& told() const noexcept { return m_told; }
  // The pass has written a file: what was found before is looked up again before it is used.
  void written() noexcept { ++m_writes; }

  // Whether the look-ahead found the line's file current and the pass has written nothing since:
  // the line needs no more work, not even reading it again.
  bool knownCurrent(const ListedFile& line) const;
  // What the look-ahead found of this line's file, when it still holds: nothing was written
  // since, or the name still leads to the file it found; as far as it knows otherwise (a stamp
  // looked up now for a line with a size).
  LocalFile find(const ListedFile& line);
  // As find(), and the line is forgotten: its step has come.
  LocalFile take(const ListedFile& line);

 private:
  // A line the look-ahead takes, and what probe() found of it.
  struct Probe {
    const ListedFile* line = nullptr;
    ProbedFile found;
    bool read = false;  // the digest workers are to read the file
  };
  void probe(Probe& next) const;
  void probeAll(std::vector<Probe>& batch) const;

  DigestAhead& m_digests;
  HelperThreads& m_threads;
  DigestMemory& m_memory;
  PassObserver& m_observer;
  const std::size_t m_memoryHeld;  // what the memory held at the start
  const std::size_t m_window;
  std::uint64_t m_writes = 0;
  FileQueue::Position m_told;  // the lines from the front up to here are told to m_digests
  std::unordered_map<const char*, ProbedFile> m_probed;  // by the line's first byte
  std::vector<Probe> m_batch;  // kept, so that its memory is not taken afresh each time
};

}  // namespace updater
