// Files written whole, and the temporaries a killed run leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file that could not be created, written or put in place. Carries the target's name.
class FileError : public std::runtime_error {
 public:
  FileError(std::string file, const std::string& what)
      : std::runtime_error(what), m_file(std::move(file)) {}
  const std::string& file() const noexcept { return m_file; }

 private:
  std::string m_file;
};

// What a new file is. On POSIX a new file gets 0666 less the umask, a Program also the execute
// bits the umask allows, and a replaced file keeps its own mode. Windows has no such modes: there
// nothing is carried over. A Text file is written as text: on Windows every line feed written is
// stored as a carriage return and a line feed; elsewhere it is Data. Names on Windows are UTF-8.
enum class FileKind { Data, Program, Text };

// Whether commit() waits until the bytes are on the disk before it puts the file in place: for
// the files whose damage by a crash the next run cannot repair (the stored manifest and server
// list, the hand-off files). The Windows half always writes through.
enum class Durability { Ordinary, Flushed };

// The folder part of a file name, with its trailing separator ("/" on every system, "\\" too on
// Windows); empty for a name in the working directory.
std::string folderOf(const std::string& name);

// The folders of `target`'s name that a WholeFile makes when they are missing: the folder
// components of a name inside the working directory (the game directory), in order, empty and
// "." ones left out. None for a name that leaves it (absolute, with a drive, or with a ".."
// component): its folders must exist. Throws FileError naming `target` when this system cannot
// hold a component as a name (see names.h).
std::optional<std::vector<std::string>> foldersToMake(const std::string& target);

// Every temporary is named TEMPORARY_PREFIX, the writing process's id, "-", a serial number and
// TEMPORARY_SUFFIX, in the target's folder: short whatever the target's length, and telling
// which process it belongs to.
inline constexpr std::string_view TEMPORARY_PREFIX = ".brannix-";
inline constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
// A kept temporary (see WholeFile) is named TEMPORARY_PREFIX, PARTIAL_MARK, a tag its writer
// chooses and TEMPORARY_SUFFIX.
inline constexpr std::string_view PARTIAL_MARK = "part-";

// The file name (without a folder) of the kept temporary tagged `tag` (letters and digits).
std::string partialFileName(std::string_view tag);

// A writable view of a WholeFile's temporary (see WholeFile::mapForWriting). Unmapped when it
// goes, which must be before the file is committed.
class MappedOutput {
 public:
  MappedOutput() = default;
  ~MappedOutput();
  MappedOutput(MappedOutput&& other) noexcept;
  MappedOutput& operator=(MappedOutput&& other) noexcept;
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;

  unsigned char* data() const noexcept { return static_cast<unsigned char*>(m_base); }
  std::uint64_t size() const noexcept { return m_size; }

 private:
  friend class WholeFile;
  void release() noexcept;
  void* m_base = nullptr;
  std::uint64_t m_size = 0;
};

// A file written whole: the bytes go to a temporary created exclusively (never through a link
// or over an existing name) in the target's folder, and commit() puts it over the target in one
// step, so the target is always its old content or the new one. Destroying an uncommitted
// writer removes the temporary.
// Both constructors first make the folders of foldersToMake(target) that are missing, one after
// the other from the working directory. A folder is made only in a folder reached without a
// link: a component that is a link (on Windows a junction too) is written through when all the
// folders of the name exist behind it, and otherwise a failure naming it, nothing made. A
// component that is there and is no folder is a failure naming it. Folders made stay when the
// writer fails or goes uncommitted.
class WholeFile {
 public:
  // Throws FileError naming `target` when the temporary cannot be created.
  explicit WholeFile(std::string target, FileKind kind = FileKind::Data);
  // A kept temporary: writes into partialFileName(`tag`) in the target's folder, created when
  // missing and otherwise continued at its end. It outlives an uncommitted writer, so a later
  // writer of the same tag goes on where this one stopped; discard() removes it. Only a regular
  // file of this user with no other name is continued: anything else under the name (a folder, a
  // link of any kind, a hard-linked or foreign file) is removed and the file started afresh, and
  // when it cannot be removed the writer falls back to an ordinary temporary (kept() is then
  // false). Throws FileError naming `target`.
  WholeFile(std::string target, FileKind kind, std::string_view tag);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Throws FileError naming the target.
  void write(const void* data, std::size_t size);
  // The bytes the temporary holds.
  std::uint64_t size() const noexcept { return m_size; }
  // Makes the empty temporary `size` bytes long, its room on the disk taken at once where the
  // file system can, and maps it for writing: what is written through the view is the
  // temporary's content. Only for a Data or Program file. Throws FileError naming the target,
  // one that says so when the disk has no room for it.
  MappedOutput mapForWriting(std::uint64_t size);
  // Empties the temporary, to be written from its start again. Throws FileError.
  void restart();
  // Gives the temporary the modification time `nanoseconds` after the epoch (UTC); call it after
  // the last write. Returns false, changing nothing, where the file system refuses.
  bool setModified(std::int64_t nanoseconds) noexcept;
  // Removes the temporary, a kept one too; nothing can be written or committed after it.
  void discard() noexcept;
  // Flushes and closes the temporary and puts it over the target (whose mode it takes when the
  // target exists). Throws FileError naming the target, the temporary removed; on Windows also
  // when the target is in use and cannot be replaced.
  void commit(Durability durability = Durability::Ordinary);

  const std::string& target() const noexcept { return m_target; }
  const std::string& temporaryName() const noexcept { return m_temporary; }
  // Whether the temporary outlives an uncommitted writer.
  bool kept() const noexcept { return m_kept; }

 private:
  struct Handle;
  std::string m_target;
  std::string m_temporary;
  std::unique_ptr<Handle> m_handle;
  std::uint64_t m_size = 0;
  bool m_kept = false;       // a kept temporary: left in place when the writer goes
  bool m_committed = false;  // or discarded
};

// Puts two written files in place together: both or neither. When the second cannot be put in
// place, the first target gets its old content back (it is kept meanwhile under a temporary
// name, through a hard link; where the file system has none, the first target is removed
// instead). Throws FileError naming the target that failed.
void commitTogether(WholeFile& first, WholeFile& second,
                    Durability durability = Durability::Ordinary);

// Writes `bytes` to `target` through a WholeFile. Throws FileError.
void writeWholeFile(const std::string& target, std::string_view bytes,
                    FileKind kind = FileKind::Data, Durability durability = Durability::Ordinary);

// The space of the file system that holds `folder` (empty: the working directory), or where it
// is missing, its nearest enclosing folder that is there: what an unprivileged writer may still
// use, and the whole size. None when the system cannot tell.
struct DiskSpace {
  std::uint64_t available = 0;
  std::uint64_t capacity = 0;
};
std::optional<DiskSpace> diskSpace(const std::string& folder);

// Removes the temporaries in `folder` (empty: the working directory) whose process no longer
// exists, and the kept temporaries whose tag `keepPartial` refuses (none when it is empty) or
// that are no regular file.
// Temporaries of running processes, this one's included, are left alone; failures are ignored.
void sweepLeftovers(const std::string& folder,
                    const std::function<bool(std::string_view tag)>& keepPartial = {});

}  // namespace platform
