// Where the body of one of the pass's downloads goes: a temporary file beside its target,
// digested as it arrives, or memory. The session's thread calls begin() and write(); the pass's
// thread takes the result with handOver() once the transfer has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "pullkit/session.h"
#include "updater/digests/digest.h"
#include "updater/transfer/ahead_room.h"
#include "updater/transfer/downloads.h"
#include "updater/transfer/piece_writer.h"
#include "updater/transfer/reserve.h"

namespace updater {

class DownloadSink : public pullkit::Receiver {
 public:
  explicit DownloadSink(const Request& request);

  void modified(std::int64_t seconds) override;
  void servedBy(std::size_t source, bool fit) override {
    m_source = source;
    m_unfit = !fit;
  }
  // Learns the file's size from the answer's head.
  void head(const pullkit::AnswerHead& head) override;
  // While a download ahead does not fit in its AheadRoom.
  bool holding() const override { return m_claim.holding(); }
  // See Downloads::sizeTold().
  std::optional<std::uint64_t> sizeTold() const noexcept;
  // See Downloads::leaveAhead().
  void leaveAhead() noexcept { m_claim.leave(); }
  // Waits until every byte taken is where it goes.
  virtual void settle() {}
  // Body bytes held so far.
  virtual std::uint64_t held() const noexcept = 0;
  // Body bytes received so far, whether or not they are written yet.
  virtual std::uint64_t arrived() const noexcept { return held(); }
  // What the download will still write, as far as its listed size tells.
  virtual std::uint64_t promised() const noexcept { return 0; }
  // Where the transfer starts: what a kept temporary already holds.
  virtual std::uint64_t startSize() const noexcept { return 0; }
  // The temporary, for a download into a file.
  virtual platform::WholeFile* file() const noexcept { return nullptr; }
  // What arrived, once the transfer has ended well. Throws what the writing met.
  virtual Download handOver() = 0;

 protected:
  // The most body bytes that may be stored: the listed size, or the bound of an unsized body.
  std::uint64_t most() const noexcept;
  // Whether an answer with this code is stored at all.
  bool stores(long finalCode) const noexcept;

  const Request m_order;
  long m_finalCode = 0;
  std::optional<std::size_t> m_source;         // of the answer taken last
  bool m_unfit = false;                        // that answer is no fit one (Download::unfit)
  const std::int64_t m_began;                  // when the download began, in ns since the epoch
  std::optional<std::int64_t> m_lastModified;  // the answer's "Last-Modified", likewise
  mutable AheadRoom::Claim m_claim;            // of a download ahead whose line lists no size
  // The size the last answer told, or UNTOLD; written by the session's thread.
  static constexpr std::uint64_t UNTOLD = UINT64_MAX;
  std::atomic<std::uint64_t> m_told{UNTOLD};
};

// A body held in memory, within the request's bounds; past Expected::mostBytes the bytes that fit
// are kept and the download is marked too long.
class MemorySink : public DownloadSink {
 public:
  explicit MemorySink(const Request& request);
  bool begin(long finalCode, std::uint64_t from) override;
  bool write(std::string_view bytes) override;
  std::uint64_t held() const noexcept override { return m_held; }
  Download handOver() override;

 private:
  std::string m_bytes;
  bool m_stored = false;
  bool m_tooLong = false;
  std::atomic<std::uint64_t> m_held{0};
};

// A body streamed into a temporary beside its target by a writer thread behind, which digests
// it; a kept temporary of an earlier try is continued.
class FileSink : public DownloadSink, private PieceWriter::Target {
 public:
  // What the writer behind gets at once: large enough for few writes and hand-overs, small
  // enough that a kill loses little of a kept download.
  static constexpr std::size_t PIECE = std::size_t{256} << 10;

  // `promised`: what the other downloads under way will still write. Throws UpdateError when the
  // listed size would cross the reserve.
  FileSink(const Request& request, std::unique_ptr<platform::WholeFile> file, PieceWriter& writer,
           std::uint64_t promised);

  bool begin(long finalCode, std::uint64_t from) override;
  bool write(std::string_view bytes) override;
  void settle() override;
  std::uint64_t held() const noexcept override { return m_held; }
  std::uint64_t arrived() const noexcept override { return m_arrived; }
  std::uint64_t promised() const noexcept override;
  std::uint64_t startSize() const noexcept override { return m_startSize; }
  platform::WholeFile* file() const noexcept override { return m_file.get(); }
  Download handOver() override;

 private:
  void take(std::string_view bytes) override;  // on the writer's thread
  void handOn();
  void failIfFailed() const;
  void restart();
  void digestHeld();

  std::unique_ptr<platform::WholeFile> m_file;
  PieceWriter& m_writer;
  const std::optional<Room> m_room;
  // The session's thread's.
  std::uint64_t m_startSize = 0;  // what the temporary held when the download began
  std::uint64_t m_received = 0;   // bytes of the file handed over so far
  std::uint64_t m_lastPiece = 0;  // the serial of the last piece handed to the writer behind
  std::string m_gathered;         // bytes not yet handed to it
  bool m_stored = false;
  bool m_continued = false;
  bool m_tooLong = false;
  // The writer's, read by the others only once it has taken every piece.
  Md5 m_md5;
  std::optional<Sha256> m_sha256;
  std::uint64_t m_digested = 0;  // bytes of the temporary fed to the digests
  std::exception_ptr m_failure;  // set once, before m_failed
  std::atomic<bool> m_failed{false};
  std::atomic<std::uint64_t> m_held{0};
  std::atomic<std::uint64_t> m_arrived{0};  // m_received, for other threads
};

}  // namespace updater
