#include "updater/digests/digest_memory.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "text/text.h"

namespace updater {

namespace {

// The first line of a memory file; a file that does not begin with it is somebody else's.
constexpr std::string_view HEADER = "brannix digest memory 1\n";
// The last line: "end " and the SHA-256 of everything before it.
constexpr std::string_view TRAILER = "end ";
constexpr std::size_t SHA256_HEX = 64;
constexpr std::size_t MD5_HEX = 32;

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
  const std::size_t space = line.find(' ');
  const std::string_view taken = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return taken;
}

// A line of the memory file, written into `line`.
void formatEntry(std::string& line, std::string_view name, const platform::FileStamp& s,
                 std::string_view md5, std::string_view sha256) {
  const auto number = [&line](auto value) {
    std::array<char, 24> digits;
    line.append(" ").append(digits.data(),
                            std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr);
  };
  line.clear();
  line.append(md5).append(" ").append(sha256.empty() ? "-" : sha256);
  number(s.device);
  number(s.file);
  number(s.size);
  number(s.modifiedNs);
  number(s.changedNs);
  line.append(" ").append(name).append("\n");
}

}  // namespace

// One line: "MD5 SHA256-or-- DEVICE FILE SIZE MODIFIED CHANGED NAME". False when malformed.
bool DigestMemory::parseEntry(std::string_view line, Fields& fields) {
  const std::string_view md5 = field(line);
  const std::string_view sha256 = field(line);
  if (!text::isLowerHex(md5, MD5_HEX) || (sha256 != "-" && !text::isLowerHex(sha256, SHA256_HEX)))
    return false;
  platform::FileStamp& stamp = fields.stamp;
  if (!parseNumber(field(line), stamp.device) || !parseNumber(field(line), stamp.file) ||
      !parseNumber(field(line), stamp.size) || !parseNumber(field(line), stamp.modifiedNs) ||
      !parseNumber(field(line), stamp.changedNs) || line.empty()) {
    return false;
  }
  fields.name = line;
  fields.md5 = md5;
  fields.sha256 = sha256 == "-" ? std::string_view() : sha256;
  return true;
}

DigestMemory::Fields DigestMemory::fieldsOf(const Loaded& entry) const {
  const std::string_view text = m_text;
  Fields fields;
  // Checked when loaded, and the text is not changed since.
  parseEntry(text.substr(entry.line, entry.name + entry.nameSize - entry.line), fields);
  return fields;
}

std::unique_ptr<DigestMemory> DigestMemory::load(const std::string& file, std::size_t maxBytes) {
  auto memory = std::make_unique<DigestMemory>();
  std::optional<std::string> bytes;
  try {
    bytes = platform::readWholeFile(file, maxBytes);
  } catch (const std::exception&) {  // unreadable or too large: start afresh
    return memory;
  }
  // Entries keep 32-bit offsets into the text.
  if (!bytes || bytes->size() > UINT32_MAX || !bytes->starts_with(HEADER)) {
    return memory;
  }
  std::string_view text = *bytes;
  const std::size_t trailer = text.rfind(TRAILER);
  if (trailer == std::string_view::npos || trailer < HEADER.size() ||
      text.substr(trailer) != std::string(TRAILER) + sha256Of(text.substr(0, trailer)) + "\n") {
    return memory;
  }
  std::string_view body = text.substr(HEADER.size(), trailer - HEADER.size());
  std::vector<Loaded>& loaded = memory->m_loaded;
  loaded.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
  bool dropped = false;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    if (end == std::string_view::npos) return std::make_unique<DigestMemory>();
    Fields entry;
    const std::string_view line = body.substr(0, end);
    if (!parseEntry(line, entry)) return std::make_unique<DigestMemory>();
    body.remove_prefix(end + 1);
    loaded.push_back({static_cast<std::uint32_t>(line.data() - text.data()),
                      static_cast<std::uint32_t>(entry.name.data() - text.data()),
                      static_cast<std::uint32_t>(entry.name.size())});
  }
  // Written sorted; a name given twice keeps its last entry.
  const auto byName = [&text](const Loaded& a, const Loaded& b) {
    return text.substr(a.name, a.nameSize) < text.substr(b.name, b.nameSize);
  };
  if (!std::is_sorted(loaded.begin(), loaded.end(), byName)) {
    std::stable_sort(loaded.begin(), loaded.end(), byName);
    dropped = true;  // written again, sorted
  }
  const auto last =
      std::unique(loaded.rbegin(), loaded.rend(), [&text](const Loaded& a, const Loaded& b) {
        return text.substr(a.name, a.nameSize) == text.substr(b.name, b.nameSize);
      }).base();
  dropped = dropped || last != loaded.begin();
  loaded.erase(loaded.begin(), last);
  memory->m_text = std::move(*bytes);
  memory->m_changed = dropped;
  return memory;
}

const DigestMemory::Loaded* DigestMemory::findLoaded(std::string_view name) const {
  // Where this thread's next look-up may hit: threads that share a pass's lines take runs of them.
  thread_local std::size_t next = 0;
  std::size_t at;
  if (next < m_loaded.size() && nameOf(m_loaded[next]) == name) {
    at = next;
  } else {
    const auto found = std::lower_bound(
        m_loaded.begin(), m_loaded.end(), name,
        [this](const Loaded& entry, std::string_view wanted) { return nameOf(entry) < wanted; });
    if (found == m_loaded.end() || nameOf(*found) != name) return nullptr;
    at = static_cast<std::size_t>(found - m_loaded.begin());
  }
  next = at + 1;
  return &m_loaded[at];
}

bool DigestMemory::holdsName(std::string_view name) const {
  return m_learnt.contains(name) || findLoaded(name) != nullptr;
}

std::optional<Remembered> DigestMemory::recall(std::string_view name,
                                               const platform::FileStamp& now) const {
  if (std::optional<LearntDigests::Found> found = m_learnt.find(name)) {
    if (!(found->stamp == now)) return std::nullopt;
    return std::move(found->digests);
  }
  const Loaded* loaded = findLoaded(name);
  if (loaded == nullptr) return std::nullopt;
  const Fields fields = fieldsOf(*loaded);
  if (!(fields.stamp == now)) return std::nullopt;
  return Remembered{std::string(fields.md5), std::string(fields.sha256)};
}

void DigestMemory::learn(std::string_view name, const platform::FileStamp& stamp,
                         Remembered digests) {
  if (!LearntDigests::holdable(digests)) return;
  std::optional<Remembered> known;
  if (std::optional<LearntDigests::Found> found = m_learnt.find(name)) {
    if (found->stamp == stamp) known = std::move(found->digests);
  } else if (const Loaded* loaded = findLoaded(name)) {
    if (const Fields fields = fieldsOf(*loaded); fields.stamp == stamp) {
      known = Remembered{std::string(fields.md5), std::string(fields.sha256)};
    }
  }
  // Nothing new, unless a SHA-256 comes with it; one computed on download stays.
  if (known && known->md5 == digests.md5 &&
      (digests.sha256.empty() || digests.sha256 == known->sha256)) {
    return;
  }
  m_learnt.put(name, stamp, digests);
  m_changed.store(true, std::memory_order_release);
}

FileDigest DigestMemory::digest(const std::string& name, const std::stop_token& stop,
                                const std::function<void(std::uint64_t size)>& opened,
                                ReadProgress* progress) {
  // A name the memory holds nothing for costs no look at its stamp.
  if (holdsName(name)) {
    if (const std::optional<platform::FileStamp> before = platform::stampOf(name)) {
      if (std::optional<Remembered> known = recall(name, *before)) {
        return FileDigest{std::move(known->md5), before};
      }
    }
  }
  const std::int64_t began = m_clock();
  FileDigest read = digestFile(name, stop, opened, progress);
  // Remembered only when the read did not change the file's stamp, and the file was last changed
  // well before the read began: one changed in the same tick of its clock as it was read might
  // change again without its stamp showing it. It is remembered with the stamp of the very file
  // read: should the name lead to another file by the next start, the stamps differ there.
  const std::int64_t settled = began - std::chrono::nanoseconds(RACY_WINDOW).count();
  if (!read.stopped && read.stamp && read.digest != OPEN_FAILED && read.steady &&
      read.stamp->modifiedNs < settled && read.stamp->changedNs < settled) {
    learn(name, *read.stamp, Remembered{read.digest, {}});
  }
  return read;
}

bool DigestMemory::save(const std::string& file, std::size_t maxBytes,
                        const std::function<bool(std::string_view name)>& keep) const {
  // Written in pieces of about this size, each added to the trailer's digest on the way.
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  try {
    platform::WholeFile out(file, platform::FileKind::Data);
    Sha256 digest;
    std::string text(HEADER);
    text.reserve(PIECE + 4096);
    std::uint64_t written = 0;
    const auto flush = [&] {
      digest.update(text.data(), text.size());
      out.write(text.data(), text.size());
      written += text.size();
      text.clear();
    };
    // Room for the trailer.
    const std::size_t most = maxBytes - std::min(maxBytes, TRAILER.size() + SHA256_HEX + 1);
    std::string line;
    const auto add = [&](std::string_view name, const platform::FileStamp& stamp,
                         std::string_view md5, std::string_view sha256) {
      // A line holds one name, and load() takes no line without one.
      if (name.empty() || name.find('\n') != std::string_view::npos || !keep(name)) return true;
      formatEntry(line, name, stamp, md5, sha256);
      if (written + text.size() + line.size() > most) return false;
      text += line;
      if (text.size() >= PIECE) flush();
      return true;
    };
    // Every name once, sorted: what was learnt over what was loaded.
    auto fromFile = m_loaded.begin();
    const auto addLoaded = [&] {
      const Fields fields = fieldsOf(*fromFile++);
      return add(fields.name, fields.stamp, fields.md5, fields.sha256);
    };
    bool room = true;
    m_learnt.visitSorted([&](std::string_view name, const platform::FileStamp& stamp,
                             std::string_view md5, std::string_view sha256) {
      while (room && fromFile != m_loaded.end() && nameOf(*fromFile) < name) room = addLoaded();
      if (fromFile != m_loaded.end() && nameOf(*fromFile) == name) ++fromFile;
      room = room && add(name, stamp, md5, sha256);
      return room;
    });
    while (room && fromFile != m_loaded.end()) room = addLoaded();
    digest.update(text.data(), text.size());
    text += std::string(TRAILER) + digest.finish() + "\n";
    out.write(text.data(), text.size());
    out.commit(platform::Durability::Ordinary);
  } catch (const platform::FileError&) {
    return false;
  }
  return true;
}

bool DigestMemory::changed() const { return m_changed.load(std::memory_order_acquire); }

std::size_t DigestMemory::size() const {
  std::size_t count = m_loaded.size();
  m_learnt.visitSorted(
      [&](std::string_view name, const platform::FileStamp&, std::string_view, std::string_view) {
        if (findLoaded(name) == nullptr) ++count;
        return true;
      });
  return count;
}

}  // namespace updater
