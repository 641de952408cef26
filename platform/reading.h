// Files read as bytes, with one system call per read and nothing allocated per file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// Which file a name led to and which version of it: two stamps are equal only for the same file
// with the same size and the same modification and change times. A file put over the name
// (written whole through a temporary) has a stamp of its own.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The time now as file stamps count it: nanoseconds since the epoch (UTC).
inline std::int64_t fileTimeNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A read that failed after the file had been opened.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file read whole that holds more than the reader's bound.
class FileTooLarge : public ReadError {
 public:
  using ReadError::ReadError;
};

// A file opened for reading bytes; the one owner of its handle.
class FileReader {
 public:
  // Opens `name` for reading bytes. None when it cannot be opened for any reason (missing, no
  // access, a name the system refuses, a NUL byte in it) or when it is anything but a regular
  // file: a folder, a FIFO, a device, a socket, or a link to one of them. Opening never waits
  // (a FIFO without a writer is not waited for). Asks the system to read ahead of a large file.
  static std::optional<FileReader> open(const std::string& name);

  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads up to `size` bytes with one request to the system (again only when interrupted);
  // returns 0 only at the end. A short read that reaches the size the file had when it was
  // opened is its end: no request is made to learn it. Throws ReadError.
  std::size_t read(void* buffer, std::size_t size);

  // The stamp of the file as it was opened.
  const FileStamp& stamp() const noexcept { return m_stamp; }
  // The stamp of the open file now (a change made since shows); none when the system cannot tell.
  std::optional<FileStamp> stampNow() const;

 private:
  friend class MappedFile;
  FileReader(std::intptr_t handle, const FileStamp& stamp) : m_handle(handle), m_stamp(stamp) {}
  std::intptr_t m_handle = -1;  // a file descriptor, or a HANDLE on Windows
  FileStamp m_stamp;
  std::uint64_t m_position = 0;
  bool m_atEnd = false;
};

// The bytes of a file opened by a FileReader, mapped read-only: as the file holds them, so a
// change made to it meanwhile shows. Touching a byte the file no longer holds (another program
// shrank it) is a bus error on POSIX: touch them only within runMapped(). On Windows a mapped
// file cannot be shrunk.
class MappedFile {
 public:
  // Maps the whole file as it was opened (an empty one maps nothing). Throws ReadError.
  explicit MappedFile(const FileReader& reader);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(m_base); }
  std::uint64_t size() const noexcept { return m_size; }

 private:
  void* m_base = nullptr;
  std::uint64_t m_size = 0;
};

// Runs `work(context)` and returns true, or false when it touched a mapped byte the system could
// not give it (the file behind a MappedFile shrank, or a WholeFile::mapForWriting found no room
// on the disk after all); `work` is then left where it stood, by a long jump on POSIX. So `work`
// must be plain code that owns nothing (no destructor to run, no lock held). Calls may nest.
bool runMapped(void (*work)(void* context), void* context);

// Asks the system to back the memory [data, data + size), not touched yet, with large pages where
// it offers them (transparent huge pages on Linux): a buffer of many megabytes then costs a few
// page faults instead of one every 4 KiB, which on some machines is most of the time spent filling
// it. A hint only; nothing else changes, and where it is not offered it does nothing.
void preferLargePages(void* data, std::size_t size) noexcept;

// Makes room in `text` for at least `capacity` bytes, in memory for which large pages are
// preferred; keeps its content.
void reserveLarge(std::string& text, std::size_t capacity);

// The whole content of the regular file `name`, read through a FileReader into one buffer sized
// from the file; none when it cannot be opened (see FileReader::open). Never holds more than
// `maxBytes` + 1 bytes. Throws FileTooLarge when the file holds more than `maxBytes`, and
// ReadError when a read fails.
std::optional<std::string> readWholeFile(const std::string& name, std::size_t maxBytes);

// Whether `name` leads to a folder now.
bool isFolder(const std::string& name);

// The stamp of the file that `name` leads to now; none when there is none or it cannot be
// looked at.
std::optional<FileStamp> stampOf(const std::string& name);

}  // namespace platform
