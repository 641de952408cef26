// The pass's model of a manifest: every line parsed once, when the manifest is taken in, into a
// listed file that travels through the pass; the queue of those; and the rules that judge a local
// file, or a download, against its line.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reading.h"
#include "text/text.h"
#include "updater/manifest/patch_field.h"

namespace updater {

// One manifest line as the pass works with it: what its fields say, held as places in the
// manifest's bytes (a queue of many thousand lines stays small). Every view points into them.
class ListedFile {
 public:
  // The whole line, line end included.
  std::string_view line() const noexcept { return {m_begin, m_lineBytes}; }
  // Field 1, byte for byte.
  std::string_view name() const noexcept { return {m_begin, m_nameBytes}; }
  // Field 2 without white space at its ends, the digest the file must have; none when the line
  // has no comma (the pass then skips it).
  std::optional<std::string_view> md5() const noexcept;
  std::optional<std::uint64_t> size() const noexcept;       // a well-formed "size=N"
  std::optional<std::string_view> sha256() const noexcept;  // a well-formed "sha256=HEX"
  // Whether the line has a well-formed "patch=" field.
  bool offersPatches() const noexcept { return (m_flags & HAS_PATCHES) != 0; }
  // Whether the name passes nameProblem(): the pass may read and write it.
  bool usableName() const noexcept { return (m_flags & USABLE_NAME) != 0; }
  // Whether a size= or sha256= field of the line cannot be read (see ManifestLine::problem): the
  // line declares a check that cannot be made, so its file is left as it is.
  bool unreadableCheck() const noexcept { return (m_flags & UNREADABLE_CHECK) != 0; }
  // Whether the pass works on the line at all: its name is usable and every check it declares can
  // be read.
  bool usable() const noexcept {
    return (m_flags & (USABLE_NAME | UNREADABLE_CHECK)) == USABLE_NAME;
  }

  // Whether a download can be checked beyond its MD5: the line gives a size or a SHA-256.
  bool checked() const noexcept { return (m_flags & (HAS_SIZE | HAS_SHA256)) != 0; }
  // Whether a patch may make this file: the line offers patches and says enough to check what
  // one makes (a well-formed MD5, its size and SHA-256), and the file is small enough for a
  // patch. The one rule for whether a patch applies; which content it is from is patchFrom()'s.
  bool patchable() const noexcept;
  // The patch that makes this file from the content of MD5 `local`, when it is patchable() and
  // the line offers one from that content; none otherwise.
  std::optional<PatchField> patchFrom(std::string_view local) const;

 private:
  friend ListedFile readListedFile(std::string_view line);

  static constexpr std::uint8_t HAS_MD5 = 1, HAS_SIZE = 2, HAS_SHA256 = 4, HAS_PATCHES = 8,
                                USABLE_NAME = 16, UNREADABLE_CHECK = 32;
  static constexpr std::size_t SHA256_DIGITS = 64;

  const char* m_begin = "";
  std::uint32_t m_lineBytes = 0;
  std::uint32_t m_nameBytes = 0;
  std::uint32_t m_md5At = 0;  // from the line's first byte
  std::uint32_t m_md5Bytes = 0;
  std::uint32_t m_sha256At = 0;
  std::uint8_t m_flags = 0;
  std::uint64_t m_size = 0;
};

// Parses one manifest line. A malformed or repeated size= or sha256= makes the line one with an
// unreadable check (see parseLine); a line of 4 GiB or more is one without a usable name or an
// MD5.
ListedFile readListedFile(std::string_view line);

// What is known of the local copy of a listed file.
struct LocalFile {
  bool looked = false;                       // its stamp was looked up
  std::optional<platform::FileStamp> stamp;  // when looked: none when there is no such file
  std::optional<std::string> md5;            // its digest, remembered or read
};

// What a line's local file is found to be.
enum class Verdict {
  Unknown,  // its digest is needed to tell
  Current,  // its digest is the line's
  Stale,    // missing, of another size than listed, or of another digest
};

// The one rule for whether a line's file is stale, for a line with an MD5 field.
Verdict judge(const ListedFile& line, const LocalFile& local);
// Whether the digest of a stale file is still to be read to tell which patch makes it: its line
// is patchable() and the file is there, of a size a patch may come from.
bool readsForPatch(const ListedFile& line, const LocalFile& local);

// The name with "." components and repeated separators taken out: "./a//b" is "a/b".
std::string plainName(std::string_view name);

// What a download or a rebuilt file holds, to be judged against its line.
struct Content {
  std::string_view md5;
  std::string_view sha256;  // empty when it was not computed
  std::uint64_t size = 0;
};

// Whether `content` is what the line lists: its MD5, and its size and SHA-256 where the line
// gives them (its hexadecimal digits in either case). Never for a line with an unreadable check.
// The one rule for placing a checked download.
bool matchesLine(const ListedFile& line, const Content& content);

// The pass's queue: first the manifest's lines in order, cut after every line feed (each keeps
// its line end; a last line without one is a line too), then the lines put back, in the order
// they were put back. A line is parsed into its ListedFile when the queue's look ahead or front
// first reaches it, and let go once taken, so the memory beyond the manifest's bytes
// follows how far ahead the pass looks, not the manifest's length.
class FileQueue {
 public:
  explicit FileQueue(std::string bytes);
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  bool empty() const noexcept { return m_taken == m_lines + m_pushed; }
  // Takes the line at the front; it stays valid until the next pop(). Only when not empty.
  const ListedFile& pop();
  // Puts a line back at the end.
  void pushBack(const ListedFile& line);

  // A place in the queue's order, for looking ahead without taking: it starts at the front and
  // stays behind the front as lines are taken.
  struct Position {
    std::size_t at = 0;
    bool before(const Position& other) const noexcept { return at < other.at; }
  };
  // The line at `at`, moving `at` past it; none when `at` has reached the end of the queue. It
  // stays valid until it is taken.
  const ListedFile* peek(Position& at);

  // The lines of the manifest that name a file: those with an MD5 field (a comma).
  std::size_t filesListed() const noexcept { return m_files; }
  // Calls `visit` with every line the manifest has, line end included, in its order, taken or
  // not (not parsed: a scan of the whole manifest reads only what it needs of each line).
  template <typename Visit>
  void forEachLine(Visit visit) const {
    std::string_view rest = m_bytes;
    while (!rest.empty()) visit(text::takeLine(rest));
  }
  // The manifest's bytes, which every ListedFile's views point into.
  std::string_view bytes() const noexcept { return m_bytes; }

 private:
  // Parses the manifest's next line into m_ahead.
  void parseNext();

  std::string m_bytes;
  std::size_t m_lines = 0;         // lines of the manifest
  std::size_t m_files = 0;         // see filesListed()
  std::size_t m_parsedTo = 0;      // bytes of the manifest parsed into lines
  std::size_t m_parsed = 0;        // lines parsed
  std::deque<ListedFile> m_ahead;  // the manifest's lines parsed and not yet taken
  std::deque<ListedFile> m_back;   // lines put back and not yet taken
  std::size_t m_pushed = 0;        // lines ever put back
  std::size_t m_taken = 0;         // places taken from the front
  ListedFile m_front;              // the line taken last
};

// The names the manifest of a queue lists (field 1 of every line with an MD5 field), sorted by
// their bytes and held as places in the queue's bytes, 4 bytes a line, for the queue's life.
class ListedNames {
 public:
  explicit ListedNames(const FileQueue& queue);

  // Where the last look-up ended: look-ups in the order of the names' bytes cost about a step
  // each, others a search.
  struct Cursor {
    std::size_t at = 0;
  };
  bool contains(std::string_view name, Cursor& cursor) const;

 private:
  std::string_view nameAt(std::uint32_t at) const;

  std::string_view m_bytes;
  std::vector<std::uint32_t> m_names;  // where each name begins
};

}  // namespace updater
