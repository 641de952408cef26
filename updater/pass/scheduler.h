// The update pass as one loop over the lines of its queue. Each line the queue reaches is probed
// ahead (its file's stamp, its remembered digest, its digest read by the workers), the stale
// files ahead are downloaded within the bounds, and the line at the front is moved on from state
// to state (see FileState): judged, fetched, checked, placed in the queue's order and told to the
// observer. Whenever the front waits (for a digest or a download, at most
// pullkit::Transfers::MEANWHILE at a time), the downloads ahead go on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "pullkit/sources.h"
#include "settings/settings.h"
#include "updater/digests/digest_ahead.h"
#include "updater/digests/digest_memory.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/ahead.h"
#include "updater/pass/file_update.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"
#include "updater/transfer/downloads.h"
#include "updater/transfer/open_files.h"
#include "updater/transfer/requests.h"
#include "updater/updatefiles.h"

namespace updater {

class Scheduler {
 public:
  // A file listed at most this large is small: over HTTP/2 many of them are fetched at once. So
  // is one listed with no size, over HTTP/2, until its answer tells that it is larger.
  static constexpr std::uint64_t SMALL_FILE = 256 * 1024;
  // Downloads ahead at once when the server carries them on one connection (HTTP/2) and the
  // files are small; the server's own limit on streams holds besides (libcurl keeps to it).
  static constexpr std::size_t SMALL_AT_ONCE = 128;
  // What the small files receiving at once may still bring, by their listed or told sizes, once
  // more than a few are under way: about what a long, fast link carries in one round trip
  // (100 Mbit/s over 80 ms), so that many streams go for tiny files and fewer for larger ones.
  static constexpr std::uint64_t SMALL_BYTES_AT_ONCE = 1024 * 1024;
  // Downloads ahead received and waiting for their steps, at most (each holds a temporary open).
  static constexpr std::size_t MOST_WAITING = 256;

  Scheduler(const settings::Settings& settings, PassObserver& observer, const PassOptions& options,
            std::stop_token stop);

  // Runs the pass (see updatefiles()). Throws PassStopped at the stop.
  PassEnd run();

 private:
  // A download started ahead of the queue for the line that begins at `line`: of its file, or of
  // the patch from the content of MD5 `patchFrom` when that is not empty.
  struct EarlyDownload {
    const char* line = nullptr;
    Downloads::Id id = 0;
    std::uint64_t listedSize = 0;  // 0 for none: it keeps to m_room instead
    std::string patchFrom;
    bool small = false;        // counted as a small file
    bool receiving = true;     // its transfer is under way
    bool told = false;         // with no listed size: its answer told its size
    std::uint64_t flight = 0;  // what it counts in m_smallBytes
  };
  // The line at the front of the queue, and where it stands.
  struct Front {
    const ListedFile* line = nullptr;
    std::string name;
    FileState state = FileState::Listed;  // until frontOf() has judged it as far as it can
    std::optional<EarlyDownload> claimed;  // started ahead for this line, not used yet
    LocalFile found;                       // what the look-ahead found of the local file
    std::string local;          // the local file's MD5 once known; empty when it was not read
    bool readForPatch = false;  // Reading: the digest tells which patch makes the file
    int attempts = 0;           // of the name, this one included
    // Fetching: the download under way, and the patch it is of, if it is one.
    Downloads::Id download = 0;
    std::optional<PatchField> patch;
    bool handedOff = false;
  };

  // The front: what its line is before any wait.
  Front frontOf(const ListedFile& line);
  // Takes the front one state on. Returns false when it waited for its digest or download (at
  // most pullkit::Transfers::MEANWHILE) and that has not come yet.
  bool moveOn(Front& front);
  // The front's digest has come (or was known): current or stale.
  void judged(Front& front);
  // The front is stale: its update begins.
  void beginUpdate(Front& front);
  void fetchPatchOrWhole(Front& front);
  void fetchWhole(Front& front, std::optional<Downloads::Id> started);
  // Moves a front that waits for a download on once it has arrived.
  bool fetched(Front& front);
  void tellWaiting(const Front& front);
  // The front's step is over: what it did not use of what was started ahead is dropped.
  void settle(Front& front);
  void handOff(Front& front);

  // The downloads ahead of the queue (ahead.cpp): started in the queue's order for the
  // stale lines the look-ahead has told the digest workers, within bounds on transfers, bytes and
  // open files; each is checked and placed only at its own line's step.
  void startAhead();
  void tellAhead();
  std::optional<bool> staleAhead(const ListedFile& line, std::string& local);
  bool isSmall(const ListedFile& line) const;
  bool roomFor(const ListedFile& line) const;
  void settleReceived();
  void learnSizes();
  void startFor(const ListedFile& line, const std::string& local);
  std::uint64_t heldAhead() const;
  void keep(const std::string& name, EarlyDownload ahead);
  void forget(std::map<std::string, EarlyDownload>::iterator ahead);
  std::optional<EarlyDownload> takeAhead(const ListedFile& line);
  std::optional<Downloads::Id> takeWholeAhead(const std::string& name);

  const settings::Settings& m_settings;
  const settings::Limits& m_limits;
  PassObserver& m_observer;
  const PassOptions& m_options;
  const std::stop_token m_stop;
  const std::string m_agent;
  const Reserve m_reserve;
  HelperThreads m_threads;  // before the units below: their jobs end before it does
  std::unique_ptr<DigestMemory> m_memory;
  HelperThreads::Job m_loading;  // of m_memory
  const std::shared_ptr<pullkit::Sources> m_sources;
  const OpenFiles m_open;
  // What the downloads ahead without a listed size take of options.aheadBytes (before
  // m_downloads, whose sinks keep to it).
  AheadRoom m_room{m_options.aheadBytes};
  Downloads m_downloads;
  const Requests m_requests;
  PassRecord m_record;
  std::unique_ptr<FileQueue> m_queue;
  std::unique_ptr<DigestAhead> m_digests;
  std::unique_ptr<LookAhead> m_look;
  std::unique_ptr<KeptDownloads> m_kept;
  std::unique_ptr<FileUpdate> m_update;
  std::optional<ListedFile> m_script;  // signed releases: patch.bat's line, for the hand-off
  std::string_view m_stepping;         // the front's name: nothing is started ahead for it

  // The downloads ahead.
  const std::size_t m_most;  // receiving at once, but for small files over HTTP/2
  const std::size_t m_files;
  std::map<std::string, EarlyDownload> m_ahead;  // by name; at most one a name
  std::size_t m_receiving = 0;                   // of m_ahead, those receiving
  std::size_t m_large = 0;                       // of those, the ones of files not small
  std::uint64_t m_smallBytes = 0;     // the sizes of the small ones receiving, as far as known
  std::uint64_t m_receivedCount = 0;  // Downloads::receivedCount() when last settled
  std::uint64_t m_listed = 0;         // the listed sizes of m_ahead together
  std::size_t m_unsized = 0;          // of m_ahead, those with no listed size
  std::size_t m_untold = 0;           // of those, the ones whose size is not known
  std::set<std::string> m_started;    // plain names downloaded ahead in this pass
  FileQueue::Position m_scanned;      // lines up to here were looked at for that
  bool m_toldNone = true;  // tellAhead() said last that none is under way, or was never called
};

}  // namespace updater
