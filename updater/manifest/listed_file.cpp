/*
 * Keeps a manifest line as offsets and flags, queues such lines, looks names up and judges local
 * files against a line. readListedFile() does the parsing; the accessors cut their views out of
 * the line again, so the manifest's bytes must stay in place. FileQueue parses on demand:
 * parseNext() feeds m_ahead, which pop() and peek() share, and lines put back follow from m_back.
 * ListedNames holds sorted offsets into the same bytes.
 */
#include "updater/manifest/listed_file.h"

#include <algorithm>
#include <filesystem>

#include "text/text.h"
#include "updater/manifest/manifest.h"

namespace updater {

std::optional<std::string_view> ListedFile::md5() const noexcept {
  if ((m_flags & HAS_MD5) == 0) return std::nullopt;
  return line().substr(m_md5At, m_md5Bytes);
}

std::optional<std::uint64_t> ListedFile::size() const noexcept {
  if ((m_flags & HAS_SIZE) == 0) return std::nullopt;
  return m_size;
}

std::optional<std::string_view> ListedFile::sha256() const noexcept {
  if ((m_flags & HAS_SHA256) == 0) return std::nullopt;
  return line().substr(m_sha256At, SHA256_DIGITS);
}

bool ListedFile::patchable() const noexcept {
  const std::optional<std::string_view> digest = md5();
  return offersPatches() && digest && text::isLowerHex(*digest, 32) && size() && sha256() &&
         m_size <= MAX_PATCHED_BYTES;
}

std::optional<PatchField> ListedFile::patchFrom(std::string_view local) const {
  if (local.empty() || !patchable()) return std::nullopt;
  return findPatch(line(), local);
}

ListedFile readListedFile(std::string_view line) {
  ListedFile listed;
  listed.m_begin = line.data();
  // Offsets are kept in 32 bits, so a line too long for them comes back with nothing but its start
  // set.
  if (line.size() >= UINT32_MAX) return listed;
  const auto offset = [&line](std::string_view part) {
    return static_cast<std::uint32_t>(part.data() - line.data());
  };
  const ManifestLine fields = parseLine(line);
  listed.m_lineBytes = static_cast<std::uint32_t>(line.size());
  listed.m_nameBytes = static_cast<std::uint32_t>(fields.name.size());
  if (!nameProblem(fields.name)) listed.m_flags |= ListedFile::USABLE_NAME;
  if (!fields.md5) return listed;
  if (fields.problem) listed.m_flags |= ListedFile::UNREADABLE_CHECK;
  const std::string_view md5 = text::stripWhiteSpace(*fields.md5);
  listed.m_flags |= ListedFile::HAS_MD5;
  // The stripped text may be an empty view that does not point into the line, so the offset then
  // comes from the unstripped field.
  listed.m_md5At = md5.empty() ? offset(*fields.md5) : offset(md5);
  listed.m_md5Bytes = static_cast<std::uint32_t>(md5.size());
  if (fields.size) {
    listed.m_flags |= ListedFile::HAS_SIZE;
    listed.m_size = *fields.size;
  }
  if (fields.sha256) {
    listed.m_flags |= ListedFile::HAS_SHA256;
    listed.m_sha256At = offset(*fields.sha256);
  }
  // Just the fact is kept; patchFrom() searches the line again when a patch is wanted.
  if (!patchFields(line).empty()) listed.m_flags |= ListedFile::HAS_PATCHES;
  return listed;
}

namespace {

// Whether two texts of hexadecimal digits are the same digits, whatever their letters' case.
bool sameDigits(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool matchesLine(const ListedFile& listed, const Content& content) {
  // A line without an MD5 matches nothing, as an empty optional equals no text. Letter case counts
  // in the MD5 but not in the SHA-256.
  return !listed.unreadableCheck() && listed.md5() == content.md5 &&
         (!listed.size() || content.size == *listed.size()) &&
         (!listed.sha256() || sameDigits(content.sha256, *listed.sha256()));
}

// Counts the lines here and leaves their parsing to parseNext(); m_files counts those with a
// comma.
FileQueue::FileQueue(std::string bytes) : m_bytes(std::move(bytes)) {
  for (std::string_view rest = m_bytes; !rest.empty();) {
    const std::string_view line = text::takeLine(rest);
    ++m_lines;
    if (line.find(',') != std::string_view::npos) ++m_files;
  }
}

void FileQueue::parseNext() {
  // The view is made first because substr() on the string would return a copy, and the parsed line
  // would point into that.
  std::string_view rest = std::string_view(m_bytes).substr(m_parsedTo);
  const std::string_view line = text::takeLine(rest);
  m_ahead.push_back(readListedFile(line));
  m_parsedTo += line.size();
  ++m_parsed;
}

const ListedFile& FileQueue::pop() {
  if (m_taken < m_lines) {
    if (m_ahead.empty()) parseNext();
    // The entry leaves m_ahead, so it is copied to m_front; the reference returned keeps its value
    // until the next pop().
    m_front = m_ahead.front();
    m_ahead.pop_front();
  } else {
    m_front = m_back.front();
    m_back.pop_front();
  }
  ++m_taken;
  return m_front;
}

void FileQueue::pushBack(const ListedFile& listed) {
  m_back.push_back(listed);
  ++m_pushed;
}

const ListedFile* FileQueue::peek(Position& place) {
  place.at = std::max(place.at, m_taken);
  if (place.at < m_lines) {
    while (m_parsed <= place.at) parseNext();
    // m_ahead begins with line m_taken: with 5 taken, place 7 is m_ahead[2].
    return &m_ahead[place.at++ - m_taken];
  }
  // With 10 lines, 12 taken and place 13, two put-back lines are gone and the result is m_back[1].
  const std::size_t backTaken = m_taken > m_lines ? m_taken - m_lines : 0;
  const std::size_t back = place.at - m_lines - backTaken;
  // `place` stays where it is at the end, so a line put back later is still found.
  if (back >= m_back.size()) return nullptr;
  ++place.at;
  return &m_back[back];
}

ListedNames::ListedNames(const FileQueue& queue) : m_bytes(queue.bytes()) {
  m_names.reserve(queue.filesListed());
  queue.forEachLine([this](std::string_view line) {
    const auto at = static_cast<std::size_t>(line.data() - m_bytes.data());
    if (at < UINT32_MAX && line.find(',') != std::string_view::npos) {
      m_names.push_back(static_cast<std::uint32_t>(at));
    }
  });
  const auto byName = [this](std::uint32_t a, std::uint32_t b) { return nameAt(a) < nameAt(b); };
  // The manifest tool writes the lines sorted.
  if (!std::is_sorted(m_names.begin(), m_names.end(), byName)) {
    std::sort(m_names.begin(), m_names.end(), byName);
  }
}

std::string_view ListedNames::nameAt(std::uint32_t at) const {
  const std::string_view rest = m_bytes.substr(at);
  return rest.substr(0, rest.find(','));
}

bool ListedNames::contains(std::string_view name, Cursor& cursor) const {
  const auto below = [this](std::uint32_t at, std::string_view wanted) {
    return nameAt(at) < wanted;
  };
  auto from = m_names.begin() + static_cast<std::ptrdiff_t>(std::min(cursor.at, m_names.size()));
  // The cursor pays off for names asked in rising order. If the entry before it is not below
  // `name`, a match may lie earlier, so the search starts over: among a, c, e with the cursor at
  // e, asking for b does this.
  if (from != m_names.begin() && !below(*(from - 1), name)) from = m_names.begin();
  // A step or two from the cursor first, then a search.
  auto found = from;
  while (found != m_names.end() && found - from < 4 && below(*found, name)) ++found;
  if (found != m_names.end() && below(*found, name)) {
    found = std::lower_bound(found, m_names.end(), name, below);
  }
  cursor.at = static_cast<std::size_t>(found - m_names.begin());
  return found != m_names.end() && nameAt(*found) == name;
}

Verdict judge(const ListedFile& line, const LocalFile& local) {
  // A known MD5 decides alone, whatever the stamp says.
  if (local.md5) return *local.md5 == line.md5() ? Verdict::Current : Verdict::Stale;
  if (!local.looked) return Verdict::Unknown;
  if (!local.stamp) return Verdict::Stale;
  // Another size proves a difference without reading the file; the same size proves nothing, hence
  // Unknown below.
  if (line.size() && local.stamp->size != *line.size()) return Verdict::Stale;
  return Verdict::Unknown;
}

bool readsForPatch(const ListedFile& line, const LocalFile& local) {
  return !local.md5 && local.stamp && local.stamp->size <= MAX_PATCHED_BYTES && line.patchable();
}

std::string plainName(std::string_view name) {
  // Works on the text alone, without asking the file system: "a/./b//c" becomes "a/b/c".
  return std::filesystem::path(name).lexically_normal().generic_string();
}

}  // namespace updater
