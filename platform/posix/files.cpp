// The POSIX half of platform/files.h.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/temporary_name.h"

namespace platform {

namespace {

std::atomic<unsigned> serial{0};

[[noreturn]] void fail(const std::string& target, const std::string& what) {
  throw FileError(target, "cannot write " + target + ": " + what);
}

// A folder opened for the walk below; closed when it goes.
struct OpenFolder {
  int fd = -1;
  explicit OpenFolder(int opened) : fd(opened) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int opened) {
    if (fd >= 0) ::close(fd);
    fd = opened;
  }
};

// Makes the folders of `target` that are missing (see WholeFile), each in the folder opened
// before it, so that no link is followed to the place a folder is made. Throws FileError.
void makeFolders(const std::string& target) {
  const std::optional<std::vector<std::string>> folders = foldersToMake(target);
  if (!folders || folders->empty()) return;
  struct stat info {};
  if (::stat(folderOf(target).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  OpenFolder folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) fail(target, std::string("the game directory: ") + std::strerror(errno));
  std::string walked;
  for (const std::string& name : *folders) {
    walked += walked.empty() ? name : "/" + name;
    // mkdirat never follows a link either: a link under the name is EEXIST.
    if (::mkdirat(folder.fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      fail(target, "cannot make the folder " + walked + ": " + std::strerror(errno));
    }
    const int next = ::openat(folder.fd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (next >= 0) {
      folder.reset(next);
      continue;
    }
    const int code = errno;
    if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode))
        fail(target, walked + " is a link, and no folder is made behind one");
      if (!S_ISDIR(info.st_mode)) fail(target, walked + " is not a folder");
    }
    fail(target, walked + ": " + std::strerror(code));
  }
}

// Creates a new temporary for `target` in its folder, named into `temporary`; never through a
// link or over an existing name. Returns its descriptor; throws FileError.
int createTemporary(const std::string& target, std::string& temporary, FileKind kind) {
  const std::string folder = folderOf(target);
  const ProcessId self = currentProcessId();
  const mode_t mode = kind == FileKind::Program ? 0777 : 0666;  // less the umask
  for (int tries = 0;; ++tries) {
    temporary = folder + temporaryFileName(self, serial++);
    const int fd =
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || tries >= 100) fail(target, std::strerror(errno));
  }
}

// Opens the kept temporary `name` for writing, created when missing (`extra`: O_EXCL to create
// only). -1 unless it is a regular file of this process's user with no other name: a download
// is never written through a link of any kind, nor into a file that is not ours.
int openKept(const std::string& name, mode_t mode, int extra) {
  // Non-blocking, so that a FIFO planted under the name cannot hold the open.
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra, mode);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

// Removes the entry `name`: a file, a link or an empty folder.
void removeEntry(const std::string& name) {
  if (::unlink(name.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(name.c_str());
}

}  // namespace

struct WholeFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

WholeFile::WholeFile(std::string target, FileKind kind)
    : m_target(std::move(target)), m_handle(std::make_unique<Handle>()) {
  if (m_target.find('\0') != std::string::npos) fail(m_target, "a name with a NUL byte");
  makeFolders(m_target);
  m_handle->fd = createTemporary(m_target, m_temporary, kind);
}

WholeFile::WholeFile(std::string target, FileKind kind, std::string_view tag)
    : m_target(std::move(target)), m_handle(std::make_unique<Handle>()), m_kept(true) {
  if (m_target.find('\0') != std::string::npos) fail(m_target, "a name with a NUL byte");
  makeFolders(m_target);
  m_temporary = folderOf(m_target) + partialFileName(tag);
  const mode_t mode = kind == FileKind::Program ? 0777 : 0666;  // less the umask
  int fd = openKept(m_temporary, mode, 0);
  if (fd < 0) {
    // Whatever holds the name (a folder, a link, a file of another owner or with other names) is
    // no download of ours: it goes, and the download starts afresh under the name.
    removeEntry(m_temporary);
    fd = openKept(m_temporary, mode, O_EXCL);
  }
  if (fd < 0) {
    // The name cannot be had: this run writes to an ordinary temporary, the next tries again.
    m_kept = false;
    m_handle->fd = createTemporary(m_target, m_temporary, kind);
    return;
  }
  m_handle->fd = fd;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) fail(m_target, std::strerror(errno));
  m_size = static_cast<std::uint64_t>(end);
}

WholeFile::~WholeFile() {
  if (!m_committed && !m_kept) {
    m_handle.reset();
    ::unlink(m_temporary.c_str());
  }
}

bool WholeFile::setModified(std::int64_t nanoseconds) noexcept {
  constexpr std::int64_t BILLION = 1'000'000'000;
  const std::int64_t seconds = nanoseconds / BILLION - (nanoseconds % BILLION < 0 ? 1 : 0);
  const std::array<timespec, 2> times{
      timespec{0, UTIME_OMIT},
      timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds - seconds * BILLION)}};
  return ::futimens(m_handle->fd, times.data()) == 0;
}

void WholeFile::restart() {
  if (::ftruncate(m_handle->fd, 0) != 0 || ::lseek(m_handle->fd, 0, SEEK_SET) != 0) {
    fail(m_target, std::strerror(errno));
  }
  m_size = 0;
}

MappedOutput WholeFile::mapForWriting(std::uint64_t size) {
  MappedOutput output;
  if (size == 0) return output;
  if (m_size != 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
    fail(m_target, "a mapped temporary must start empty");
  }
  const auto length = static_cast<off_t>(size);
  // Taking the room now keeps a full disk from showing only as a bus error while the view is
  // written.
  int taken;
  do {
    taken = ::fallocate(m_handle->fd, 0, 0, length);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno == ENOSPC)
      fail(m_target, "there is no room on the disk for its " + std::to_string(size) + " bytes");
    if (::ftruncate(m_handle->fd, length) != 0) fail(m_target, std::strerror(errno));
  }
  m_size = size;
  void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      m_handle->fd, 0);
  if (base == MAP_FAILED) fail(m_target, std::strerror(errno));
  output.m_base = base;
  output.m_size = size;
  return output;
}

void MappedOutput::release() noexcept {
  if (m_base != nullptr) ::munmap(m_base, static_cast<std::size_t>(m_size));
  m_base = nullptr;
  m_size = 0;
}

void WholeFile::discard() noexcept {
  if (m_committed) return;
  m_handle.reset();
  ::unlink(m_temporary.c_str());
  m_committed = true;
}

void WholeFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(m_handle->fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(m_target, std::strerror(errno));
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    m_size += static_cast<std::uint64_t>(written);
  }
}

void WholeFile::commit(Durability durability) {
  struct stat old {};
  if (::stat(m_target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) fail(m_target, "it is a folder");
    if (S_ISREG(old.st_mode)) ::fchmod(m_handle->fd, old.st_mode & 07777);
  }
  if (durability == Durability::Flushed && ::fsync(m_handle->fd) != 0) {
    fail(m_target, std::strerror(errno));
  }
  const int fd = m_handle->fd;
  m_handle->fd = -1;
  if (::close(fd) != 0) fail(m_target, std::strerror(errno));
  if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) fail(m_target, std::strerror(errno));
  m_committed = true;
}

void commitTogether(WholeFile& first, WholeFile& second, Durability durability) {
  const std::string backup =
      folderOf(first.target()) + temporaryFileName(currentProcessId(), serial++);
  const bool kept = ::link(first.target().c_str(), backup.c_str()) == 0;
  try {
    first.commit(durability);
  } catch (...) {
    if (kept) ::unlink(backup.c_str());
    throw;
  }
  try {
    second.commit(durability);
  } catch (...) {
    if (!kept || ::rename(backup.c_str(), first.target().c_str()) != 0) {
      ::unlink(first.target().c_str());
    }
    if (kept) ::unlink(backup.c_str());
    throw;
  }
  if (kept) ::unlink(backup.c_str());
}

std::optional<DiskSpace> diskSpace(const std::string& folder) {
  struct statvfs info {};
  std::string path = folder;
  while (::statvfs(path.empty() ? "." : path.c_str(), &info) != 0) {
    if (errno != ENOENT || path.empty() || path == "/") return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path = folderOf(path);
  }
  return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                   static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

void sweepLeftovers(const std::string& folder,
                    const std::function<bool(std::string_view tag)>& keepPartial) {
  const std::string path = folder.empty() ? "." : folder;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  const ProcessId self = currentProcessId();
  while (const dirent* entry = ::readdir(dir)) {
    if (const std::optional<std::string_view> tag = partialTag(entry->d_name)) {
      // Anything but a regular file under such a name (a link, a FIFO) would block its download.
      struct stat info {};
      const bool regular =
          ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode);
      if (!regular || (keepPartial && !keepPartial(*tag))) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
      continue;
    }
    const std::optional<ProcessId> owner = temporaryOwner(entry->d_name);
    if (!owner || *owner == self || processExists(*owner)) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace platform
