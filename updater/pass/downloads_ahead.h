// Downloads started ahead of the queue: the stale files the queue reaches next are downloaded
// while the pass works on the lines before them, within bounds on transfers and bytes; each is
// checked and placed only at its own line's step.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "updater/digests/digest_ahead.h"
#include "updater/transfer/downloads.h"
#include "updater/manifest/listed_file.h"
#include "updater/transfer/kept_downloads.h"
#include "updater/pass/look_ahead.h"
#include "updater/transfer/requests.h"
#include "updater/progress/pass_events.h"
#include "updater/pass/pass_record.h"

namespace updater {

// A download started ahead of the queue for the line that begins at `line`: of its file, or of
// the patch from the content of MD5 `patchFrom` when that is not empty.
struct EarlyDownload {
  const char* line = nullptr;
  Downloads::Id id = 0;
  std::uint64_t listedSize = 0;
  std::string patchFrom;
  bool small = false;     // counted as a small file
  bool receiving = true;  // its transfer is under way
};

class DownloadsAhead {
 public:
  struct Parts {
    FileQueue& queue;
    LookAhead& look;
    DigestAhead& digests;
    Downloads& downloads;
    const Requests& requests;
    const PassRecord& record;
    KeptDownloads& kept;
    PassObserver& observer;  // told of each download started ahead (Found), and of tell()
  };
  // A file listed at most this large is small: over HTTP/2 many of them are fetched at once.
  static constexpr std::uint64_t SMALL_FILE = 256 * 1024;
  // Downloads ahead at once when the server carries them on one connection (HTTP/2) and the
  // files are small; the server's own limit on streams holds besides (libcurl keeps to it).
  static constexpr std::size_t SMALL_AT_ONCE = 64;

  // Downloads ahead received and waiting for their steps, at most (each holds a temporary open).
  static constexpr std::size_t MOST_WAITING = 256;

  // At most `transfers` - 1 downloads ahead receiving at once (one is left for a step's own), or
  // SMALL_AT_ONCE of small files over HTTP/2, and none started while those ahead hold
  // `aheadBytes` or more, or `files` downloads ahead are under way or waiting, received or not
  // (each holds its temporary open: the pass's share of open files for them, OpenFiles::ahead).
  // A download that has been received no longer counts as receiving: it waits for its step
  // without taking a connection.
  DownloadsAhead(const Parts& parts, unsigned transfers, std::uint64_t aheadBytes,
                 std::size_t files = MOST_WAITING + SMALL_AT_ONCE)
      : m_parts(parts),
        m_most(std::max(1U, transfers) - 1),
        m_aheadBytes(aheadBytes),
        m_files(files) {}

  // Starts the downloads of the stale lines the queue reaches next, in its order, as far as the
  // look-ahead has told the digest workers.
  void start();
  // Tells the observer what the downloads ahead have received (Ahead), unless none was under way
  // since it last told that none is.
  void tell();
  // Whether any download ahead is under way.
  bool any() const noexcept { return !m_ahead.empty(); }
  // The download started ahead for this very line, taken over by the caller; one started for an
  // earlier line of the same name that did not come to it is dropped.
  std::optional<EarlyDownload> take(const ListedFile& task);
  // The download of the whole file `name` under way ahead, whatever line it is for, taken over.
  std::optional<Downloads::Id> takeWhole(const std::string& name);
  // No download ahead is started for `name` (a step's own file) until stepDone().
  void stepping(std::string_view name) noexcept { m_stepping = name; }
  void stepDone() noexcept { m_stepping = {}; }

 private:
  std::optional<bool> staleAhead(const ListedFile& task, std::string& local);
  std::uint64_t heldAhead() const;
  // Whether another download ahead may start for `task`.
  bool roomFor(const ListedFile& task) const;
  // Counts the downloads ahead whose transfers have ended as received.
  void settleReceived();
  // Adds the entry of a download started ahead.
  void keep(const std::string& name, EarlyDownload ahead);
  // Drops the entry of a download ahead (taken over, or dropped).
  void forget(std::map<std::string, EarlyDownload>::iterator ahead);
  void startFor(const ListedFile& task, const std::string& local);

  Parts m_parts;
  const std::size_t m_most;
  const std::uint64_t m_aheadBytes;
  const std::size_t m_files;
  std::map<std::string, EarlyDownload> m_ahead;  // by name; at most one a name
  std::size_t m_receiving = 0;                   // of m_ahead, those receiving
  std::size_t m_large = 0;                       // of those, the ones of files not small
  std::uint64_t m_receivedCount = 0;             // Downloads::receivedCount() when last settled
  std::uint64_t m_listed = 0;                    // the listed sizes of m_ahead together
  std::size_t m_unsized = 0;                     // of m_ahead, those with no listed size
  std::set<std::string> m_started;               // plain names downloaded ahead in this pass
  FileQueue::Position m_scanned;                 // lines up to here were looked at for that
  std::string_view m_stepping;  // the name of the step under way, as its line gives it
  bool m_toldNone = true;       // tell() said last that none is under way, or was never called
};

// A download a step owns until it hands it on; dropped when the step does not use it, and left
// to the downloads (which keep what arrived) when the step ends by an exception.
class StepDownload {
 public:
  StepDownload(Downloads& downloads, std::optional<EarlyDownload> ahead)
      : m_downloads(downloads), m_ahead(std::move(ahead)) {}
  ~StepDownload() {
    if (m_ahead && std::uncaught_exceptions() == m_unwinding) m_downloads.drop(m_ahead->id);
  }
  StepDownload(const StepDownload&) = delete;
  StepDownload& operator=(const StepDownload&) = delete;

  // The download of the whole file, taken over; none when there is none or it is a patch's.
  std::optional<Downloads::Id> whole() {
    if (!m_ahead || !m_ahead->patchFrom.empty()) return std::nullopt;
    return std::exchange(m_ahead, std::nullopt)->id;
  }
  // The download of the patch from `from`, taken over; none when there is no such one.
  std::optional<Downloads::Id> patch(std::string_view from) {
    if (!m_ahead || m_ahead->patchFrom != from) return std::nullopt;
    return std::exchange(m_ahead, std::nullopt)->id;
  }

 private:
  Downloads& m_downloads;
  std::optional<EarlyDownload> m_ahead;
  const int m_unwinding = std::uncaught_exceptions();
};

}  // namespace updater
