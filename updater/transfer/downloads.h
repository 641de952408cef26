// The pass's downloads: several at once over one set of transfers (a pullkit::Session unless
// another is given), each streamed into a
// temporary beside its target and put over it only once the whole answer has arrived and been
// checked, or held in memory for the pass to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/files.h"
#include "pullkit/pullkit.h"
#include "pullkit/sources.h"
#include "pullkit/transfers.h"
#include "updater/pass/update_error.h"
#include "updater/transfer/ahead_room.h"
#include "updater/transfer/piece_writer.h"
#include "updater/transfer/reserve.h"

namespace updater {

class DownloadSink;  // download_sinks.h

// Makes the transfers a pass's downloads go over: every request sends `agent` as its
// "User-Agent"; `sources` and `connections` as pullkit::Session takes them.
using MakeTransfers = std::function<std::unique_ptr<pullkit::Transfers>(
    const std::string& agent, std::shared_ptr<pullkit::Sources> sources, std::size_t connections)>;

// Which answers are stored: every answer (its body, an error page's too), or only a success,
// judged by the answer that ended the redirect chain.
enum class Store { AnyAnswer, SuccessOnly };

// What a listed file's line says of it beyond its MD5, for a download to be checked against.
struct Expected {
  // The listed size. A body longer than this is cut off at one byte more and not stored.
  std::optional<std::uint64_t> size;
  bool sha256 = false;  // compute the SHA-256 of the stored bytes too
  // Without a listed size: a body longer than this is cut off at one byte more and not stored
  // (held in memory: the bytes up to it are kept).
  std::uint64_t mostBytes = UINT64_MAX;
};

// One answer, read whole into a temporary file that is not yet in place, or into memory.
struct Download {
  // What came of the answer.
  enum class Outcome {
    Stored,   // its body is stored whole
    TooLong,  // its body ran past Expected::size or mostBytes: reading stopped one byte past it,
              // and nothing was stored (held in memory: what fitted is in `bytes`)
    Refused,  // it was no answer to store (Store::SuccessOnly): finalCode tells what it was
  };
  Outcome outcome = Outcome::Refused;
  // The code of the answer that ended the chain.
  long finalCode = 200;
  // The source (Settings::sources(), by number) whose answer it is; none without mirrors.
  std::optional<std::size_t> source;
  // The request asked for fit answers only (pullkit::Bounds::fitAnswersOnly) and this is none: an
  // error status or an HTML page, which every source it was asked of gave, or failed.
  bool unfit = false;
  // Whether the bytes stored began in an earlier try: a download continued after a lost
  // connection, or from a kept temporary of an earlier run. Such bytes are never placed
  // unverified.
  bool continued = false;
  std::string digest;      // MD5 of the stored bytes; empty when nothing was stored
  std::string sha256;      // SHA-256 of the stored bytes when asked for; else empty
  std::uint64_t size = 0;  // bytes stored
  std::unique_ptr<platform::WholeFile> file;  // none for a request held in memory
  std::string bytes;  // the body of a request held in memory; no digest is computed of it
  // The modification time place() gives the file, in ns since the epoch: the answer's
  // "Last-Modified", or the moment the download began when there is none or it lies later.
  std::int64_t modifiedNs = 0;

  // Gives the temporary the time modifiedNs (where the file system takes it) and puts it over
  // the target. Throws UpdateError naming the target.
  void place(platform::Durability durability = platform::Durability::Ordinary);
  // Removes the temporary, a kept one too.
  void discard() noexcept;
};

// What to download and where to.
struct Request {
  std::string url;
  std::string target;  // the file the download is for; its temporary goes beside it
  Store store = Store::SuccessOnly;
  platform::FileKind kind = platform::FileKind::Data;
  pullkit::Bounds bounds;
  Expected expected;  // adds the size cut and the SHA-256
  Reserve reserve;    // the free space the download leaves on the target's file system
  // When not empty: the download goes into the kept temporary of this tag (letters and digits),
  // which outlives a download that did not end, so that a later one of the same tag continues
  // it with a range request.
  std::string tag;
  // The body is held in memory (Download::bytes) and nothing is written: for an answer the pass
  // reads at once, such as the manifest. Its bound is bounds.maxBytes; `reserve` does not apply.
  bool inMemory = false;
  // A download ahead of the queue whose line lists no size: it keeps to this room (see
  // AheadRoom), counting `aheadFrom` (a stale file's local size) until its answer tells its size.
  AheadRoom* aheadRoom = nullptr;
  std::uint64_t aheadFrom = 0;
};

// The downloads of one pass over one set of transfers (see pullkit::Transfers; a
// pullkit::Session keeps connections, runs several transfers at once and continues a lost
// connection). Memory use does not grow with the
// size of the answers, but for requests held in memory, bounded by their bounds.maxBytes. Nothing
// is put in place: call Download::place(). The pass's thread makes
// every call.
class Downloads {
 public:
  using Id = pullkit::Transfers::Id;

  // The writers behind the downloads run on `threads`; a download waited for once `stop` is
  // requested ends where it is (see finish()). With `sources`, a request under one of them may be
  // served by any (see pullkit::Session). At most `connections` connections at once (0: the
  // session's own bound). The transfers are those `make` makes of `agent`, `sources` and
  // `connections`; without it a pullkit::Session.
  Downloads(const std::string& agent, HelperThreads& threads, std::stop_token stop = {},
            std::shared_ptr<pullkit::Sources> sources = nullptr, std::size_t connections = 0,
            const MakeTransfers& make = {});
  // The same over `transfers`, which serve the addresses under `sources` as the session would.
  Downloads(std::unique_ptr<pullkit::Transfers> transfers, HelperThreads& threads,
            std::stop_token stop = {}, std::shared_ptr<pullkit::Sources> sources = nullptr);
  // Ends the downloads still under way; a kept temporary keeps what arrived for a later run,
  // other temporaries are removed.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Starts a download. One whose listed size would cross the reserve (less what a kept temporary
  // already holds, and counting what the other downloads under way will still write by their
  // listed sizes) is not requested; one that crosses it while it arrives is broken off.
  // Throws UpdateError naming the target when the temporary cannot be created or the reserve
  // would be crossed.
  Id start(const Request& request);
  // Waits for a download to end and hands it over. None when the stop is requested before the
  // download has ended: it is ended then, as after a failure. Throws pullkit::FetchError when the
  // fetch failed (a body past bounds.maxBytes included), UpdateError naming the target when the
  // temporary cannot be written or the download crossed the reserve, DigestError when OpenSSL
  // fails a digest. After a failure or the stop, a kept temporary keeps what arrived.
  std::optional<Download> finish(Id id);
  // As finish(), waiting at most `most` (the end of any other download ends the wait early):
  // none while the download still runs, and when the stop was requested (the download is then
  // ended as finish() ends it). Throws as finish().
  std::optional<Download> poll(Id id, std::chrono::milliseconds most);
  // Ends a download, finished or not, and removes its temporary, a kept one too.
  void drop(Id id) noexcept;
  // Body bytes the download's temporary holds so far.
  std::uint64_t bytesHeld(Id id) const;
  // Body bytes of the download received so far, whether or not they are written yet.
  std::uint64_t bytesArrived(Id id) const;
  // Whether the download's transfer is over (its bytes may still be on their way to the disk):
  // it no longer takes a connection or a stream.
  bool received(Id id) { return m_transfers->ended(id); }
  // Changes whenever a download's transfer ends.
  std::uint64_t receivedCount() const noexcept { return m_transfers->endings(); }
  // The size of the file as the download's answer told it (its "Content-Length", or the whole
  // length its "Content-Range" gives), at most the download's bound; none before the answer, or
  // when it told none.
  std::optional<std::uint64_t> sizeTold(Id id) const;
  // The download is no longer ahead of the queue: it gives back its AheadRoom and goes on.
  void leaveAhead(Id id);
  // Whether the server answered over HTTP/2, carrying many downloads on one connection.
  bool multiplexed() const noexcept { return m_transfers->multiplexed(); }
  // How often the download lost its connection and tried again so far.
  int setbacks(Id id) { return m_transfers->setbacks(id); }
  // The source (Download::source) served bytes that failed their line's check: later downloads
  // go to the sources that did not first (a mirror that lags, or answers with pages).
  void failedCheck(std::size_t source);

 private:
  // Lets a kept temporary keep what it holds, once the writer has it all; removes the others.
  static void keepOrDiscard(DownloadSink& sink) noexcept;
  const std::stop_token m_stop;
  const std::shared_ptr<pullkit::Sources> m_sources;
  const std::unique_ptr<pullkit::Transfers> m_transfers;
  // Writers behind the session, each download given to one in turn: the digests of two files
  // are computed at once.
  std::vector<std::unique_ptr<PieceWriter>> m_writers;
  std::size_t m_nextWriter = 0;
  std::map<Id, std::unique_ptr<DownloadSink>> m_sinks;
};

}  // namespace updater
