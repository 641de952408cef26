#include "updater/fetchfile.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "platform/reading.h"
#include "updater/digest.h"
#include "updater/update_error.h"

namespace updater {

namespace {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

// How many bytes may still be written into `target`'s folder before the reserve is crossed, and
// the reserve; none when the system cannot tell.
std::optional<std::pair<std::uint64_t, std::uint64_t>> roomAndReserve(const std::string& target,
                                                                      const Reserve& kept) {
  const std::optional<platform::DiskSpace> space = platform::diskSpace(platform::folderOf(target));
  if (!space) return std::nullopt;
  const std::uint64_t reserve = std::min(kept.bytes, space->capacity / 100 * kept.percent);
  return std::pair(space->available > reserve ? space->available - reserve : 0, reserve);
}

[[noreturn]] void noRoom(const std::string& target, const std::string& needs,
                         std::uint64_t room, std::uint64_t reserve) {
  throw UpdateError(target, "not enough free space for " + target + ": it needs " + needs +
                                ", and " + mebibytes(room) + " can be used before the " +
                                mebibytes(reserve) + " kept free on its disk");
}

}  // namespace

void checkRoom(const std::string& target, std::uint64_t bytes, const Reserve& reserve) {
  const auto room = roomAndReserve(target, reserve);
  if (room && bytes > room->first) noRoom(target, mebibytes(bytes), room->first, room->second);
}

bool isSuccess(long code) { return code >= 200 && code < 300; }

void Download::place(platform::Durability durability) {
  if (!file) return;
  try {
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

// Takes one download's answer into its temporary, digesting it as it arrives; called on the
// session's thread.
class Downloads::Sink : public pullkit::Receiver {
 public:
  // Throws UpdateError when the listed size would cross the reserve.
  Sink(const Order& order, std::unique_ptr<platform::WholeFile> file)
      : m_order(order), m_file(std::move(file)), m_room(roomAndReserve(order.target, order.reserve)) {
    if (order.expected.sha256) m_sha256.emplace();
    const std::uint64_t most = order.expected.size.value_or(order.expected.mostBytes);
    // A kept temporary longer than the file can be is no beginning of it.
    if (m_file->size() > most) restart();
    m_startSize = m_file->size();
    m_held = m_startSize;
    if (m_room && order.expected.size && *order.expected.size - m_startSize > m_room->first) {
      if (m_startSize == 0) m_file->discard();
      noRoom(order.target, mebibytes(*order.expected.size - m_startSize), m_room->first,
             m_room->second);
    }
  }

  std::uint64_t held() const noexcept { return m_held; }
  std::uint64_t startSize() const noexcept { return m_startSize; }
  platform::WholeFile* file() const noexcept { return m_file.get(); }

  bool begin(long finalCode, std::uint64_t from) override {
    m_finalCode = finalCode;
    m_stored = false;
    if (finalCode == 416 && from > 0) {  // what is held already reaches the end of the file
      digestHeld();
      m_stored = m_continued = true;
      return false;
    }
    if (m_order.store == Store::SuccessOnly && !isSuccess(finalCode)) return false;
    try {
      if (from == 0) {
        if (m_file->size() > 0) restart();
      } else {
        digestHeld();
        m_continued = true;
      }
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what());
    }
    m_stored = true;
    return true;
  }

  bool write(std::string_view bytes) override {
    const std::uint64_t most = m_order.expected.size.value_or(m_order.expected.mostBytes);
    if (bytes.size() > most - std::min(most, m_digested)) {  // never more than the cut is stored
      m_stored = false;
      m_tooLong = true;
      return false;
    }
    if (m_room && m_digested + bytes.size() - std::min(m_startSize, m_digested + bytes.size()) >
                      m_room->first) {
      noRoom(m_order.target, "more than " + mebibytes(m_room->first), m_room->first,
             m_room->second);
    }
    try {
      m_file->write(bytes.data(), bytes.size());
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what());
    }
    m_md5.update(bytes.data(), bytes.size());
    if (m_sha256) m_sha256->update(bytes.data(), bytes.size());
    m_digested += bytes.size();
    m_held = m_digested;
    return true;
  }

  // What arrived, once the transfer has ended well.
  Download handOver() {
    Download result;
    result.finalCode = m_finalCode;
    result.tooLong = m_tooLong;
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
    return result;
  }

 private:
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
      throw UpdateError(m_order.target, "cannot read " + m_file->temporaryName() + ": " +
                                            error.what());
    }
    if (m_digested != size) {
      throw UpdateError(m_order.target, "cannot read " + m_file->temporaryName() + " whole");
    }
  }

  const Order m_order;
  std::unique_ptr<platform::WholeFile> m_file;
  const std::optional<std::pair<std::uint64_t, std::uint64_t>> m_room;
  Md5 m_md5;
  std::optional<Sha256> m_sha256;
  std::uint64_t m_startSize = 0;  // what the temporary held when the download began
  std::uint64_t m_digested = 0;   // bytes of the temporary fed to the digests
  std::atomic<std::uint64_t> m_held{0};
  long m_finalCode = 0;
  bool m_stored = false;
  bool m_continued = false;
  bool m_tooLong = false;
};

Downloads::Downloads(const std::string& agent) : m_session(agent) {}

Downloads::~Downloads() {
  for (auto& [id, sink] : m_sinks) {
    m_session.cancel(id);
    if (platform::WholeFile* file = sink->file()) file->discard();
  }
}

Downloads::Id Downloads::start(const Order& order) {
  std::unique_ptr<platform::WholeFile> file;
  try {
    file = order.tag.empty()
               ? std::make_unique<platform::WholeFile>(order.target, order.kind)
               : std::make_unique<platform::WholeFile>(order.target, order.kind, order.tag);
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what());
  }
  auto sink = std::make_unique<Sink>(order, std::move(file));
  const Id id = m_session.start(order.url, order.bounds, *sink, sink->startSize());
  m_sinks.emplace(id, std::move(sink));
  return id;
}

Download Downloads::finish(Id id) {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) throw std::logic_error("no such download");
  // After a failure, a kept temporary keeps what arrived when more may come of it: the
  // connection failed, or the program is being closed (what the busy hook throws).
  const auto end = [&](bool keep) {
    m_session.cancel(id);
    platform::WholeFile* file = found->second->file();
    if (file != nullptr && (!keep || file->size() == 0)) file->discard();
    m_sinks.erase(found);
  };
  try {
    m_session.wait(id);
  } catch (const pullkit::FetchError&) {
    end(true);
    throw;
  } catch (const std::exception&) {
    end(false);
    throw;
  } catch (...) {
    end(true);
    throw;
  }
  const std::unique_ptr<Sink> sink = std::move(found->second);
  m_sinks.erase(found);
  return sink->handOver();
}

void Downloads::drop(Id id) noexcept {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) return;
  m_session.cancel(id);
  if (platform::WholeFile* file = found->second->file()) file->discard();
  m_sinks.erase(found);
}

std::uint64_t Downloads::bytesHeld(Id id) const {
  const auto found = m_sinks.find(id);
  return found == m_sinks.end() ? 0 : found->second->held();
}

}  // namespace updater
