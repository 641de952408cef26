// The POSIX half of platform/reading.h.
#include "platform/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// From this size on, the system is told that the file is read from start to end.
constexpr off_t SEQUENTIAL_FROM = off_t{1} << 20;

FileStamp stampFrom(const struct stat& info) {
  constexpr std::int64_t NS = 1'000'000'000;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec * NS + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * NS + info.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileReader> FileReader::open(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes nothing for the
    // regular files that are kept.
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (info.st_size >= SEQUENTIAL_FROM) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(fd, stampFrom(info));
}

FileReader::~FileReader() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

FileReader::FileReader(FileReader&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)),
      m_stamp(other.m_stamp),
      m_position(other.m_position),
      m_atEnd(other.m_atEnd) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (m_handle >= 0) ::close(static_cast<int>(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_stamp = other.m_stamp;
    m_position = other.m_position;
    m_atEnd = other.m_atEnd;
  }
  return *this;
}

std::size_t FileReader::read(void* buffer, std::size_t size) {
  if (m_atEnd || size == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(m_handle), buffer, size);
    if (got >= 0) {
      const auto count = static_cast<std::size_t>(got);
      m_position += count;
      m_atEnd = count == 0 || (count < size && m_position == m_stamp.size);
      return count;
    }
    if (errno != EINTR) throw ReadError(std::strerror(errno));
  }
}

bool isFolder(const std::string& name) {
  struct stat info {};
  return name.find('\0') == std::string::npos && ::stat(name.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

std::optional<FileStamp> stampOf(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return std::nullopt;
  return stampFrom(info);
}

}  // namespace platform
