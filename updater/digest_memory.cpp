/*
 * Remembers file digests by name, so that an unchanged file need not be read again, and stores
 * them in a text file sealed by a SHA-256. digest() asks recall() with the file's present stamp,
 * reads the file only when that gives nothing, and hands a good result to learn(). load() rebuilds
 * the table from what save() wrote; a file that fails a check yields an empty memory, not an
 * error. Lookups and save() share m_mutex, while learn() takes it alone.
 */
#include "updater/digest_memory.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace updater {

namespace {

// The first line of a memory file; a file that does not begin with it is somebody else's.
constexpr std::string_view HEADER = "brannix digest memory 1\n";
// The last line: "end " and the SHA-256 of everything before it.
constexpr std::string_view TRAILER = "end ";
constexpr std::size_t SHA256_HEX = 64;
constexpr std::size_t MD5_HEX = 32;

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& into) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string sha256Of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

// Splits off the text up to the next space.
std::string_view field(std::string_view& line) {
  // Without a space the whole rest is taken and the line is left empty, so a missing field comes
  // back as an empty text, which the callers' checks refuse.
  const std::size_t space = line.find(' ');
  const std::string_view taken = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return taken;
}

// One line: "MD5 SHA256-or-- DEVICE FILE SIZE MODIFIED CHANGED NAME". False when malformed.
bool parseEntry(std::string_view line, std::string& name, platform::FileStamp& stamp,
                Remembered& digests) {
  const std::string_view md5 = field(line);
  const std::string_view sha256 = field(line);
  if (!isHex(md5, MD5_HEX) || (sha256 != "-" && !isHex(sha256, SHA256_HEX))) return false;
  // Evaluation from left to right takes the fields in the file's order. What is left after them is
  // the name, which may therefore contain spaces but must not be empty.
  if (!parseNumber(field(line), stamp.device) || !parseNumber(field(line), stamp.file) ||
      !parseNumber(field(line), stamp.size) || !parseNumber(field(line), stamp.modifiedNs) ||
      !parseNumber(field(line), stamp.changedNs) || line.empty()) {
    return false;
  }
  name = line;
  digests.md5 = md5;
  digests.sha256 = sha256 == "-" ? std::string() : std::string(sha256);
  return true;
}

}  // namespace

std::unique_ptr<DigestMemory> DigestMemory::load(const std::string& file, std::size_t maxBytes) {
  auto memory = std::make_unique<DigestMemory>();
  // Taken before the read: should the file be rewritten in between, the older time makes `racy`
  // earlier and drops more entries, not fewer.
  const std::optional<platform::FileStamp> written = platform::stampOf(file);
  std::optional<std::string> bytes;
  try {
    bytes = platform::readWholeFile(file, maxBytes);
  } catch (const std::exception&) {  // unreadable or too large: start afresh
    return memory;
  }
  if (!bytes || !written || !bytes->starts_with(HEADER)) return memory;
  memory->m_entries.reserve(
      static_cast<std::size_t>(std::count(bytes->begin(), bytes->end(), '\n')));
  std::string_view text = *bytes;
  // The last match is the trailer even when a name contains "end ", since the hexadecimal digits
  // after it cannot.
  const std::size_t trailer = text.rfind(TRAILER);
  if (trailer == std::string_view::npos || trailer < HEADER.size() ||
      text.substr(trailer) != std::string(TRAILER) + sha256Of(text.substr(0, trailer)) + "\n") {
    return memory;
  }
  // Files changed this close to the memory's writing may have changed again unseen.
  const std::int64_t racy = written->modifiedNs - std::chrono::nanoseconds(RACY_WINDOW).count();
  std::string_view body = text.substr(HEADER.size(), trailer - HEADER.size());
  bool dropped = false;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    // One bad line discards everything; a new object is returned because `memory` may already hold
    // entries.
    if (end == std::string_view::npos) return std::make_unique<DigestMemory>();
    std::string name;
    Entry entry;
    if (!parseEntry(body.substr(0, end), name, entry.stamp, entry.digests)) {
      return std::make_unique<DigestMemory>();
    }
    body.remove_prefix(end + 1);
    // Either time is enough. Were the window 2 s, a memory written at 100 s would lose the entries
    // stamped 98 s or later.
    if (entry.stamp.modifiedNs >= racy || entry.stamp.changedNs >= racy) {
      dropped = true;
      continue;
    }
    memory->m_entries.insert_or_assign(std::move(name), std::move(entry));
  }
  memory->m_changed = dropped;
  return memory;
}

// An entry counts only while its stamp equals `now`; an outdated one stays in the table until
// learn() replaces it.
std::optional<Remembered> DigestMemory::recall(std::string_view name,
                                               const platform::FileStamp& now) const {
  std::shared_lock lock(m_mutex);
  const auto found = m_entries.find(name);
  if (found == m_entries.end() || !(found->second.stamp == now)) return std::nullopt;
  return found->second.digests;
}

void DigestMemory::learn(std::string_view name, const platform::FileStamp& stamp,
                         Remembered digests) {
  std::unique_lock lock(m_mutex);
  const auto found = m_entries.find(name);
  if (found != m_entries.end()) {
    Entry& known = found->second;
    if (known.stamp == stamp && known.digests.md5 == digests.md5) {
      // Nothing new, unless a SHA-256 comes with it; one computed on download stays.
      if (digests.sha256.empty() || digests.sha256 == known.digests.sha256) return;
    }
    known = Entry{stamp, std::move(digests)};
    m_changed = true;
    return;
  }
  m_entries.emplace(std::string(name), Entry{stamp, std::move(digests)});
  m_changed = true;
}

// A remembered digest comes back without the file being opened, so `opened` is not called and
// `steady` stays false. No lock is held during a read, so two threads may read the same file at
// once.
FileDigest DigestMemory::digest(const std::string& name, const std::stop_token& stop,
                                const std::function<void(std::uint64_t size)>& opened) {
  const std::optional<platform::FileStamp> before = platform::stampOf(name);
  if (before) {
    if (std::optional<Remembered> known = recall(name, *before)) {
      return FileDigest{std::move(known->md5), before, false};
    }
  }
  FileDigest read = digestFile(name, stop, opened);
  // Remembered only when the file read is the one that is there now, unchanged by the read.
  if (!read.stopped && read.stamp && read.digest != OPEN_FAILED &&
      platform::stampOf(name) == read.stamp) {
    learn(name, *read.stamp, Remembered{read.digest, {}});
  }
  return read;
}

// `keep` runs under the shared lock, so it must not call learn() on this memory, which needs the
// lock alone.
bool DigestMemory::save(const std::string& file, std::size_t maxBytes,
                        const std::function<bool(std::string_view name)>& keep) const {
  std::string text(HEADER);
  {
    std::shared_lock lock(m_mutex);
    // Room for the trailer.
    const std::size_t most = maxBytes - std::min(maxBytes, TRAILER.size() + SHA256_HEX + 1);
    for (const auto& [name, entry] : m_entries) {
      // A line break in a name would split its entry in two, and load() would then refuse the
      // whole file.
      if (!keep(name) || name.find('\n') != std::string::npos) continue;
      const platform::FileStamp& s = entry.stamp;
      std::string line = entry.digests.md5 + ' ' +
                         (entry.digests.sha256.empty() ? "-" : entry.digests.sha256) + ' ' +
                         std::to_string(s.device) + ' ' + std::to_string(s.file) + ' ' +
                         std::to_string(s.size) + ' ' + std::to_string(s.modifiedNs) + ' ' +
                         std::to_string(s.changedNs) + ' ' + name + '\n';
      if (text.size() + line.size() > most) break;
      text += line;
    }
  }
  // The digest is computed before anything is appended, so it covers the header and the entries,
  // just what load() checks.
  text += std::string(TRAILER) + sha256Of(text) + "\n";
  try {
    platform::writeWholeFile(file, text, platform::FileKind::Data, platform::Durability::Ordinary);
  } catch (const platform::FileError&) {
    return false;
  }
  return true;
}

bool DigestMemory::changed() const {
  std::shared_lock lock(m_mutex);
  return m_changed;
}

std::size_t DigestMemory::size() const {
  std::shared_lock lock(m_mutex);
  return m_entries.size();
}

}  // namespace updater
