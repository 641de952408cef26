#include "updater/transfer/download_sinks.h"

#include <algorithm>
#include <utility>

#include "platform/reading.h"
#include "text/text.h"
#include "updater/pass/update_error.h"

namespace updater {

namespace {

// The time now as file stamps count it, in whole microseconds: a time every file system that
// keeps fractions of a second stores as it is (Windows counts 100 ns).
std::int64_t nowNs() { return platform::fileTimeNow() / 1000 * 1000; }

// A length as a header gives it: decimal digits alone.
std::optional<std::uint64_t> lengthOf(const std::optional<std::string>& text) {
  return text ? text::parseDecimal(*text) : std::nullopt;
}

}  // namespace

DownloadSink::DownloadSink(const Request& request) : m_order(request), m_began(nowNs()) {
  if (request.aheadRoom != nullptr) m_claim.start(*request.aheadRoom, request.aheadFrom);
}

void DownloadSink::head(const pullkit::AnswerHead& head) {
  std::optional<std::uint64_t> size;
  if (head.code == 200) {
    size = lengthOf(pullkit::headerOf(head.headers, "Content-Length"));
  } else if (head.code == 206) {  // "bytes FIRST-LAST/LENGTH"
    const std::optional<std::string> range = pullkit::headerOf(head.headers, "Content-Range");
    const std::size_t slash = range ? range->rfind('/') : std::string::npos;
    if (slash != std::string::npos) size = lengthOf(range->substr(slash + 1));
  }
  if (size) size = std::min(*size, most());
  m_told.store(size.value_or(UNTOLD), std::memory_order_relaxed);
  m_claim.told(size.has_value(), size.value_or(0));
}

std::optional<std::uint64_t> DownloadSink::sizeTold() const noexcept {
  const std::uint64_t told = m_told.load(std::memory_order_relaxed);
  return told == UNTOLD ? std::nullopt : std::optional<std::uint64_t>(told);
}

void DownloadSink::modified(std::int64_t seconds) {
  constexpr std::int64_t BILLION = 1'000'000'000;
  if (seconds > -INT64_MAX / BILLION && seconds < INT64_MAX / BILLION) {
    m_lastModified = seconds * BILLION;
  }
}

std::uint64_t DownloadSink::most() const noexcept {
  return m_order.expected.size.value_or(m_order.expected.mostBytes);
}

bool DownloadSink::stores(long finalCode) const noexcept {
  return m_order.store == Store::AnyAnswer || pullkit::isSuccess(finalCode);
}

MemorySink::MemorySink(const Request& request) : DownloadSink(request) {
  // Room for a usual answer at once, in large pages: taken by the system only as it is filled.
  constexpr std::size_t AT_ONCE = std::size_t{64} << 20;
  platform::reserveLarge(m_bytes, std::min(request.bounds.maxBytes.value_or(0), AT_ONCE));
}

bool MemorySink::begin(long finalCode, std::uint64_t from) {
  m_finalCode = finalCode;
  m_stored = false;
  if (!stores(finalCode)) return false;
  // A fresh answer starts over; one that continues keeps what arrived before it.
  if (from > m_bytes.size()) {
    throw UpdateError(m_order.target,
                      "the download of " + m_order.target + " did not continue where it stopped");
  }
  m_bytes.resize(static_cast<std::size_t>(from));
  m_held = from;
  m_stored = true;
  m_tooLong = false;
  return !(finalCode == 416 && from > 0);  // what is held already reaches the end
}

bool MemorySink::write(std::string_view bytes) {
  const std::uint64_t room = most() - std::min<std::uint64_t>(most(), m_bytes.size());
  if (bytes.size() > room) {
    m_tooLong = true;
    bytes = bytes.substr(0, static_cast<std::size_t>(room));
  }
  if (m_bytes.capacity() - m_bytes.size() < bytes.size()) {
    platform::reserveLarge(m_bytes, 2 * (m_bytes.size() + bytes.size()));
  }
  m_bytes.append(bytes);
  m_held = m_bytes.size();
  return !m_tooLong;
}

Download MemorySink::handOver() {
  Download result;
  result.finalCode = m_finalCode;
  result.outcome = !m_stored   ? Download::Outcome::Refused
                   : m_tooLong ? Download::Outcome::TooLong
                               : Download::Outcome::Stored;
  result.source = m_source;
  result.unfit = m_unfit;
  if (m_stored) {
    result.size = m_bytes.size();
    result.bytes = std::move(m_bytes);
  }
  return result;
}

FileSink::FileSink(const Request& request, std::unique_ptr<platform::WholeFile> file,
                   PieceWriter& writer, std::uint64_t promised)
    : DownloadSink(request),
      m_file(std::move(file)),
      m_writer(writer),
      m_room(roomFor(request.target, request.reserve, promised)) {
  if (request.expected.sha256) m_sha256.emplace();
  // A kept temporary longer than the file can be is no beginning of it.
  if (m_file->size() > most()) restart();
  m_startSize = m_file->size();
  m_received = m_startSize;
  m_held = m_startSize;
  m_arrived = m_startSize;
  if (m_room && request.expected.size && *request.expected.size - m_startSize > m_room->left) {
    if (m_startSize == 0) m_file->discard();
    noRoom(request.target, mebibytes(*request.expected.size - m_startSize), *m_room);
  }
}

void FileSink::settle() {
  handOn();
  m_writer.drain(m_lastPiece);
}

std::uint64_t FileSink::promised() const noexcept {
  const std::uint64_t held = m_held;
  return m_order.expected.size ? *m_order.expected.size - std::min(*m_order.expected.size, held)
                               : 0;
}

bool FileSink::begin(long finalCode, std::uint64_t from) {
  settle();
  failIfFailed();
  m_finalCode = finalCode;
  m_stored = false;
  const bool goesOn = asUpdateError([&] {
    if (finalCode == 416 && from > 0) {  // what is held already reaches the end of the file
      digestHeld();
      m_stored = m_continued = true;
      return false;
    }
    if (!stores(finalCode)) return false;
    if (from == 0) {
      if (m_file->size() > 0) restart();
    } else {
      digestHeld();
      m_continued = true;
    }
    return true;
  });
  if (goesOn || m_stored) m_claim.continuing(from);
  if (!goesOn) return false;
  m_received = from;
  m_arrived = from;
  m_stored = true;
  return true;
}

bool FileSink::write(std::string_view bytes) {
  failIfFailed();
  if (bytes.size() > most() - std::min(most(), m_received)) {  // never more than the cut is stored
    m_stored = false;
    m_tooLong = true;
    return false;
  }
  const std::uint64_t grown =
      m_received + bytes.size() - std::min(m_startSize, m_received + bytes.size());
  if (m_room && grown > m_room->left) {
    noRoom(m_order.target, "more than " + mebibytes(m_room->left), *m_room);
  }
  // A piece's room is taken as its bytes come, not held while the download waits for its step.
  if (m_gathered.empty()) m_gathered.reserve(std::min<std::uint64_t>(PIECE, most() - m_received));
  m_received += bytes.size();
  m_arrived = m_received;
  m_claim.arrived(bytes.size());
  m_gathered.append(bytes);
  if (m_gathered.size() >= PIECE) handOn();
  return true;
}

Download FileSink::handOver() {
  settle();
  failIfFailed();
  Download result;
  result.finalCode = m_finalCode;
  result.source = m_source;
  result.unfit = m_unfit;
  if (m_tooLong) {
    m_file->discard();
    result.outcome = Download::Outcome::TooLong;
    return result;
  }
  if (!m_stored) {  // a kept temporary stays for a later try, unless it holds nothing
    if (m_file->size() == 0) m_file->discard();
    return result;
  }
  result.outcome = Download::Outcome::Stored;
  result.continued = m_continued;
  result.digest = m_md5.finish();
  if (m_sha256) result.sha256 = m_sha256->finish();
  result.size = m_digested;
  result.file = std::move(m_file);
  // As the server dates the file, unless that lies ahead of the download: then its beginning.
  result.modifiedNs = m_lastModified && *m_lastModified <= m_began ? *m_lastModified : m_began;
  return result;
}

void FileSink::take(std::string_view bytes) {
  if (m_failure) return;  // the pieces after a failed write are dropped
  try {
    m_file->write(bytes.data(), bytes.size());
    m_md5.update(bytes.data(), bytes.size());
    if (m_sha256) m_sha256->update(bytes.data(), bytes.size());
    m_digested += bytes.size();
    m_held = m_digested;
  } catch (const platform::FileError& error) {
    m_failure = std::make_exception_ptr(UpdateError(error));
  } catch (...) {
    m_failure = std::current_exception();
  }
  if (m_failure) m_failed.store(true, std::memory_order_release);
}

void FileSink::handOn() {
  if (m_gathered.empty()) return;
  m_lastPiece = m_writer.add(*this, std::move(m_gathered));
  m_gathered = std::string();
}

void FileSink::failIfFailed() const {
  if (m_failed.load(std::memory_order_acquire)) std::rethrow_exception(m_failure);
}

void FileSink::restart() {
  m_file->restart();
  m_md5.restart();
  if (m_sha256) m_sha256->restart();
  m_digested = 0;
  m_held = 0;
  m_continued = false;
}

// Feeds the digests the bytes a kept temporary held before this run wrote to it.
void FileSink::digestHeld() {
  const std::uint64_t size = m_file->size();
  if (m_digested == size) return;
  m_md5.restart();
  if (m_sha256) m_sha256->restart();
  m_digested = 0;
  try {
    if (std::optional<platform::FileReader> reader =
            platform::FileReader::open(m_file->temporaryName())) {
      m_digested =
          digestBytes(*reader, m_md5, m_sha256 ? &*m_sha256 : nullptr, {}, nullptr, size).bytes;
    }
  } catch (const platform::ReadError& error) {
    throw UpdateError(m_order.target,
                      "cannot read " + m_file->temporaryName() + ": " + error.what());
  }
  if (m_digested != size) {
    throw UpdateError(m_order.target, "cannot read " + m_file->temporaryName() + " whole");
  }
}

}  // namespace updater
