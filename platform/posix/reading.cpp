// The POSIX half of platform/reading.h.
#include "platform/reading.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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

// Where a bus error in a runMapped() of this thread goes.
thread_local sigjmp_buf* t_landing = nullptr;
struct sigaction g_before {};

void onBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* landing = t_landing) siglongjmp(*landing, 1);
  // Not within runMapped(): as it would have been without us. Returning with the old handler in
  // place runs the faulting instruction again.
  if ((g_before.sa_flags & SA_SIGINFO) != 0 && g_before.sa_sigaction != nullptr) {
    g_before.sa_sigaction(signal, info, context);
  } else if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    g_before.sa_handler(signal);
  } else {
    ::sigaction(SIGBUS, &g_before, nullptr);
  }
}

void catchBusErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    // SA_NODEFER: the signal is not blocked while the handler runs (runMapped() puts the mask
    // back as it lands, too).
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_before);
  });
}

}  // namespace

void preferLargePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  // The large pages of the systems that have them: only whole ones inside the range are asked for.
  constexpr std::uintptr_t LARGE_PAGE = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (start + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  const std::uintptr_t to = (start + size) & ~(LARGE_PAGE - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

MappedFile::MappedFile(const FileReader& reader) : m_size(reader.stamp().size) {
  if (m_size == 0) return;
  if (m_size > SIZE_MAX) throw ReadError("the file is too large to be mapped");
  // MAP_POPULATE: the pages are mapped in one call instead of a fault each.
  m_base = ::mmap(nullptr, static_cast<std::size_t>(m_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                  static_cast<int>(reader.m_handle), 0);
  if (m_base == MAP_FAILED) {
    m_base = nullptr;
    throw ReadError(std::strerror(errno));
  }
}

MappedFile::~MappedFile() {
  if (m_base != nullptr) ::munmap(m_base, static_cast<std::size_t>(m_size));
}

bool runMapped(void (*work)(void* context), void* context) {
  catchBusErrors();
  sigjmp_buf* const outer = t_landing;
  sigjmp_buf landing;
  // The signal mask is saved and put back by the jump: the handler may run with signals blocked
  // that the action did not ask for (a sanitizer's runtime wraps handlers with every signal
  // blocked), and a bus error while SIGBUS is blocked ends the process.
  if (sigsetjmp(landing, 1) != 0) {
    t_landing = outer;
    return false;
  }
  t_landing = &landing;
  work(context);
  t_landing = outer;
  return true;
}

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

std::optional<FileStamp> FileReader::stampNow() const {
  struct stat info {};
  if (::fstat(static_cast<int>(m_handle), &info) != 0) return std::nullopt;
  return stampFrom(info);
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
