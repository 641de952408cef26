// The digests of the game's files remembered from one start to the next, so that an unchanged
// file costs a look at its stamp instead of a read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reading.h"
#include "updater/digests/digest.h"
#include "updater/digests/learnt_digests.h"

namespace updater {

// A name's remembered digests, keyed by what identifies the content of the file it led to: its
// stamp (device and file id, size, modification and change times in nanoseconds).
//
// A memory is trusted only as far as it must be: an entry is used only when every field of the
// stamp matches the file the name leads to now. A file read for its digest is remembered only
// when its modification and change times lie more than RACY_WINDOW before its reading began (a
// file changed in the same tick of the file system's clock as it was read might keep its stamp
// through another change); what the pass placed itself is remembered by learn(), whose caller
// vouches for the stamp. The file is checked when read: a missing, foreign, damaged or oversized
// memory counts as empty. recall(), learn() and digest() may be called from any thread.
class DigestMemory {
 public:
  // How long before its reading a file must have been changed last for its digest to be
  // remembered: coarser than any file system's time stamps (FAT keeps two seconds).
  static constexpr std::chrono::seconds RACY_WINDOW{2};
  // The time now as file stamps count it (platform::fileTimeNow by default).
  using Clock = std::function<std::int64_t()>;

  DigestMemory() = default;
  // For tests: a clock of their own. Set it before the memory is used.
  void setClock(Clock clock) { m_clock = std::move(clock); }
  DigestMemory(const DigestMemory&) = delete;
  DigestMemory& operator=(const DigestMemory&) = delete;

  // The memory stored in `file`, or an empty one when it is missing, longer than `maxBytes`, not
  // a regular file, or not a memory this launcher wrote whole.
  static std::unique_ptr<DigestMemory> load(const std::string& file, std::size_t maxBytes);

  // What is remembered for `name` when `now` is the stamp it was remembered with and the entry
  // is not racy.
  std::optional<Remembered> recall(std::string_view name, const platform::FileStamp& now) const;
  // Whether anything is remembered for `name`, whatever its stamp.
  bool holdsName(std::string_view name) const;
  // Remembers the digests of the file `name` led to when it had `stamp`. Digests not in
  // lower-case hexadecimal (an MD5 of 32 digits, a SHA-256 of 64 or none) are not remembered.
  void learn(std::string_view name, const platform::FileStamp& stamp, Remembered digests);
  // digestFile(), answered from the memory when it holds the file; a file read is remembered
  // when it was not changed while it was read.
  FileDigest digest(const std::string& name, const std::stop_token& stop = {},
                    const std::function<void(std::uint64_t size)>& opened = {},
                    ReadProgress* progress = nullptr);

  // Whether the memory holds anything that its file does not (or the other way round): what
  // load() read was changed or dropped, or something was learnt.
  bool changed() const;

  // Writes the entries of the names `keep` accepts into `file`, whole (through a temporary, in
  // pieces: the file is never held in memory at once), as far as `maxBytes` allows (the rest is
  // left out); an empty name and one with a line feed, which a line cannot hold, are left out
  // without asking. `keep` is asked in the order of the names' bytes. Returns false when it could
  // not be written; the memory is a help only, so nothing else comes of that.
  bool save(const std::string& file, std::size_t maxBytes,
            const std::function<bool(std::string_view name)>& keep) const;

  std::size_t size() const;

 private:
  // An entry read from the memory file: where its line and name lie in m_text. Its fields are
  // parsed again when it is asked for, which keeps a memory of many names small.
  struct Loaded {
    std::uint32_t line;
    std::uint32_t name;
    std::uint32_t nameSize;
  };
  // The fields of a line of the memory file; the texts are views into it.
  struct Fields {
    std::string_view name;
    platform::FileStamp stamp;
    std::string_view md5;
    std::string_view sha256;  // empty when not known
  };
  static bool parseEntry(std::string_view line, Fields& fields);
  std::string_view nameOf(const Loaded& entry) const {
    return std::string_view(m_text).substr(entry.name, entry.nameSize);
  }
  // The fields of a loaded entry, parsed from its line.
  Fields fieldsOf(const Loaded& entry) const;
  // The loaded entry of `name`, if any. The pass asks in the manifest's order, which is the
  // file's order, so the entry after the last one the thread found is tried before a search.
  const Loaded* findLoaded(std::string_view name) const;

  // What load() read, and its entries sorted by name; never changed after load().
  std::string m_text;
  std::vector<Loaded> m_loaded;
  // What was learnt since, over the loaded entries.
  LearntDigests m_learnt;
  Clock m_clock = platform::fileTimeNow;
  std::atomic<bool> m_changed{true};  // an empty memory has its file still to write
};

}  // namespace updater
