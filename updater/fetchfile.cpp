#include "updater/fetchfile.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/reading.h"
#include "updater/digest.h"
#include "updater/update_error.h"

namespace updater {

namespace {

// The time now as file stamps count it, in whole microseconds: a time every file system that
// keeps fractions of a second stores as it is (Windows counts 100 ns).
std::int64_t nowNs() { return platform::fileTimeNow() / 1000 * 1000; }

// Threads that write and digest the downloads.
constexpr int WRITERS = 2;

}  // namespace

void Download::place(platform::Durability durability) {
  if (!file) return;
  try {
    file->setModified(modifiedNs);
    file->commit(durability);
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  file.reset();
}

void Download::discard() noexcept {
  if (file) file->discard();
  file.reset();
}

// Takes one download's answer into its temporary, digesting it as it arrives. The session's
// thread calls begin() and write(), which check the bounds and hand the bytes to the writer
// behind; the pass's thread takes the result once the transfer has ended.
class Downloads::Sink : public pullkit::Receiver, private PieceWriter::Target {
 public:
  // What the writer behind gets at once: large enough for few writes and hand-overs, small
  // enough that a kill loses little of a kept download.
  static constexpr std::size_t PIECE = std::size_t{256} << 10;

  // `promised`: what the other downloads under way will still write. Throws UpdateError when the
  // listed size would cross the reserve.
  // Without a `file`, the body is held in memory.
  Sink(const Order& order, std::unique_ptr<platform::WholeFile> file, PieceWriter& behind,
       std::uint64_t promised)
      : m_order(order),
        m_file(std::move(file)),
        m_behind(behind),
        m_room(m_file ? roomFor(order.target, order.reserve, promised) : std::nullopt),
        m_began(nowNs()) {
    if (!m_file) {
      // Room for a usual answer at once, in large pages: taken by the system only as it is filled.
      constexpr std::size_t AT_ONCE = std::size_t{64} << 20;
      platform::reserveLarge(m_inMemory, std::min(order.bounds.maxBytes.value_or(0), AT_ONCE));
      return;
    }
    if (order.expected.sha256) m_sha256.emplace();
    const std::uint64_t most = order.expected.size.value_or(order.expected.mostBytes);
    // A kept temporary longer than the file can be is no beginning of it.
    if (m_file->size() > most) restart();
    m_startSize = m_file->size();
    m_received = m_startSize;
    m_held = m_startSize;
    if (m_room && order.expected.size && *order.expected.size - m_startSize > m_room->left) {
      if (m_startSize == 0) m_file->discard();
      noRoom(order.target, mebibytes(*order.expected.size - m_startSize), *m_room);
    }
  }

  // Hands what is gathered to the writer behind and waits until it has taken everything; called
  // when the session no longer calls the sink, or from the session's thread.
  void settle() {
    handOn();
    m_behind.drain(m_lastPiece);
  }

  std::uint64_t held() const noexcept { return m_held; }
  // What the download will still write, as far as its listed size tells.
  std::uint64_t promised() const noexcept {
    const std::uint64_t held = m_held;
    return m_order.expected.size ? *m_order.expected.size - std::min(*m_order.expected.size, held)
                                 : 0;
  }
  std::uint64_t startSize() const noexcept { return m_startSize; }
  platform::WholeFile* file() const noexcept { return m_file.get(); }

  void modified(std::int64_t seconds) override {
    constexpr std::int64_t BILLION = 1'000'000'000;
    if (seconds > -INT64_MAX / BILLION && seconds < INT64_MAX / BILLION) {
      m_lastModified = seconds * BILLION;
    }
  }

  bool begin(long finalCode, std::uint64_t from) override {
    settle();
    failIfFailed();
    m_finalCode = finalCode;
    m_stored = false;
    if (!m_file) {
      if (m_order.store == Store::SuccessOnly && !pullkit::isSuccess(finalCode)) return false;
      // A fresh answer starts over; one that continues keeps what arrived before it.
      if (from > m_inMemory.size()) {
        throw UpdateError(m_order.target, "the download of " + m_order.target +
                                              " did not continue where it stopped");
      }
      m_inMemory.resize(static_cast<std::size_t>(from));
      m_received = from;
      m_held = from;
      m_stored = true;
      return !(finalCode == 416 && from > 0);  // what is held already reaches the end
    }
    try {
      if (finalCode == 416 && from > 0) {  // what is held already reaches the end of the file
        digestHeld();
        m_stored = m_continued = true;
        return false;
      }
      if (m_order.store == Store::SuccessOnly && !pullkit::isSuccess(finalCode)) return false;
      if (from == 0) {
        if (m_file->size() > 0) restart();
      } else {
        digestHeld();
        m_continued = true;
      }
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what());
    }
    m_received = from;
    m_stored = true;
    return true;
  }

  bool write(std::string_view bytes) override {
    failIfFailed();
    const std::uint64_t most = m_order.expected.size.value_or(m_order.expected.mostBytes);
    if (bytes.size() > most - std::min(most, m_received)) {  // never more than the cut is stored
      m_stored = false;
      m_tooLong = true;
      return false;
    }
    const std::uint64_t grown =
        m_received + bytes.size() - std::min(m_startSize, m_received + bytes.size());
    if (m_room && grown > m_room->left) {
      noRoom(m_order.target, "more than " + mebibytes(m_room->left), *m_room);
    }
    m_received += bytes.size();
    if (!m_file) {
      if (m_inMemory.capacity() - m_inMemory.size() < bytes.size()) {
        platform::reserveLarge(m_inMemory, 2 * (m_inMemory.size() + bytes.size()));
      }
      m_inMemory.append(bytes);
      m_held = m_inMemory.size();
      return true;
    }
    m_gathered.append(bytes);
    if (m_gathered.size() >= PIECE) handOn();
    return true;
  }

  // What arrived, once the transfer has ended well. Throws what the writer behind met.
  Download handOver() {
    settle();
    failIfFailed();
    Download result;
    result.finalCode = m_finalCode;
    result.tooLong = m_tooLong;
    if (!m_file) {
      result.stored = m_stored && !m_tooLong;
      if (result.stored) {
        result.size = m_inMemory.size();
        result.bytes = std::move(m_inMemory);
      }
      return result;
    }
    if (m_tooLong) {
      m_file->discard();
      return result;
    }
    if (!m_stored) {  // a kept temporary stays for a later try, unless it holds nothing
      if (m_file->size() == 0) m_file->discard();
      return result;
    }
    result.stored = true;
    result.continued = m_continued;
    result.digest = m_md5.finish();
    if (m_sha256) result.sha256 = m_sha256->finish();
    result.size = m_digested;
    result.file = std::move(m_file);
    // As the server dates the file, unless that lies ahead of the download: then its beginning.
    result.modifiedNs = m_lastModified && *m_lastModified <= m_began ? *m_lastModified : m_began;
    return result;
  }

 private:
  // On the writer's thread.
  void take(std::string_view bytes) override {
    if (m_failure) return;  // the pieces after a failed write are dropped
    try {
      m_file->write(bytes.data(), bytes.size());
      m_md5.update(bytes.data(), bytes.size());
      if (m_sha256) m_sha256->update(bytes.data(), bytes.size());
      m_digested += bytes.size();
      m_held = m_digested;
    } catch (const platform::FileError& error) {
      m_failure = std::make_exception_ptr(UpdateError(error.file(), error.what()));
    } catch (...) {
      m_failure = std::current_exception();
    }
    if (m_failure) m_failed.store(true, std::memory_order_release);
  }

  // Hands what is gathered to the writer behind.
  void handOn() {
    if (m_gathered.empty()) return;
    m_lastPiece = m_behind.add(*this, std::move(m_gathered));
    m_gathered = std::string();
    m_gathered.reserve(PIECE);
  }

  // Throws what the writer behind met, as soon as it is known.
  void failIfFailed() const {
    if (m_failed.load(std::memory_order_acquire)) std::rethrow_exception(m_failure);
  }

  void restart() {
    m_file->restart();
    m_md5.restart();
    if (m_sha256) m_sha256->restart();
    m_digested = 0;
    m_held = 0;
    m_continued = false;
  }

  // Feeds the digests the bytes a kept temporary held before this run wrote to it.
  void digestHeld() {
    const std::uint64_t size = m_file->size();
    if (m_digested == size) return;
    m_md5.restart();
    if (m_sha256) m_sha256->restart();
    m_digested = 0;
    std::optional<platform::FileReader> reader;
    try {
      reader = platform::FileReader::open(m_file->temporaryName());
      std::string piece(std::size_t{1} << 20, '\0');
      while (reader && m_digested < size) {
        const std::size_t got = reader->read(
            piece.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - m_digested)));
        if (got == 0) break;
        m_md5.update(piece.data(), got);
        if (m_sha256) m_sha256->update(piece.data(), got);
        m_digested += got;
      }
    } catch (const platform::ReadError& error) {
      throw UpdateError(m_order.target,
                        "cannot read " + m_file->temporaryName() + ": " + error.what());
    }
    if (m_digested != size) {
      throw UpdateError(m_order.target, "cannot read " + m_file->temporaryName() + " whole");
    }
  }

  const Order m_order;
  std::unique_ptr<platform::WholeFile> m_file;
  PieceWriter& m_behind;
  const std::optional<Room> m_room;
  // The session's thread's.
  std::uint64_t m_startSize = 0;  // what the temporary held when the download began
  std::uint64_t m_received = 0;   // bytes of the file handed over so far
  std::uint64_t m_lastPiece = 0;  // the serial of the last piece handed to the writer behind
  std::string m_gathered;         // bytes not yet handed to it
  std::string m_inMemory;         // the body of an order held in memory
  long m_finalCode = 0;
  const std::int64_t m_began;                  // when the download began, in ns since the epoch
  std::optional<std::int64_t> m_lastModified;  // the answer's "Last-Modified", likewise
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
};

Downloads::Downloads(const std::string& agent, std::stop_token stop)
    : m_stop(std::move(stop)), m_session(agent) {
  for (int i = 0; i < WRITERS; ++i) m_behind.push_back(std::make_unique<PieceWriter>());
}

Downloads::~Downloads() {
  for (auto& [id, sink] : m_sinks) m_session.cancel(id);
  for (auto& [id, sink] : m_sinks) keepOrDiscard(*sink);
}

void Downloads::keepOrDiscard(Sink& sink) noexcept {
  try {
    sink.settle();
  } catch (...) {  // what the writer met stays with the bytes it wrote
  }
  platform::WholeFile* file = sink.file();
  if (file != nullptr && (!file->kept() || file->size() == 0)) file->discard();
}

Downloads::Id Downloads::start(const Order& order) {
  std::unique_ptr<platform::WholeFile> file;
  try {
    if (!order.inMemory) {
      file = order.tag.empty()
                 ? std::make_unique<platform::WholeFile>(order.target, order.kind)
                 : std::make_unique<platform::WholeFile>(order.target, order.kind, order.tag);
    }
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  std::uint64_t promised = 0;
  for (const auto& [other, sink] : m_sinks) promised += sink->promised();
  PieceWriter& behind = *m_behind[m_nextBehind++ % m_behind.size()];
  auto sink = std::make_unique<Sink>(order, std::move(file), behind, promised);
  const Id id = m_session.start(order.url, order.bounds, *sink, sink->startSize());
  m_sinks.emplace(id, std::move(sink));
  return id;
}

std::optional<Download> Downloads::finish(Id id, const std::function<void()>& meanwhile) {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) throw std::logic_error("no such download");
  // After a failure a kept temporary keeps what arrived: the body's own faults (too long, a
  // failed check) are judged once it is handed over.
  const auto end = [&] {
    m_session.cancel(id);
    keepOrDiscard(*found->second);
    m_sinks.erase(found);
  };
  try {
    if (!m_session.wait(id, m_stop, meanwhile)) {
      end();
      return std::nullopt;
    }
  } catch (...) {
    end();
    throw;
  }
  try {
    Download result = found->second->handOver();
    m_sinks.erase(found);
    return result;
  } catch (...) {
    end();
    throw;
  }
}

void Downloads::drop(Id id) noexcept {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) return;
  m_session.cancel(id);
  found->second->settle();
  if (platform::WholeFile* file = found->second->file()) file->discard();
  m_sinks.erase(found);
}

std::uint64_t Downloads::bytesHeld(Id id) const {
  const auto found = m_sinks.find(id);
  return found == m_sinks.end() ? 0 : found->second->held();
}

}  // namespace updater
