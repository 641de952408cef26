// The Windows half of platform/files.h. Names are UTF-8 and go to the system as UTF-16.
#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/temporary_name.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

// Atomic, so that threads creating files at the same time draw different numbers. createTemporary
// and commitTogether both draw from it.
std::atomic<unsigned> serial{0};

[[noreturn]] void fail(const std::string& target, const std::string& what) {
  throw FileError(target, "cannot write " + target + ": " + what);
}

[[noreturn]] void failWithCode(const std::string& target, DWORD code) {
  fail(target, win32::errorText(code));
}

// Converts `name`, but reports a failure against `target`, the file the caller asked for.
std::wstring wideName(const std::string& target, const std::string& name) {
  std::optional<std::wstring> wide = win32::strictWide(name);
  if (!wide) fail(target, "the name is no UTF-8 text");
  return *std::move(wide);
}

// Whether an error from putting a file in place is the one Windows gives for a target held by a
// process (a running program, a file open without FILE_SHARE_DELETE); a read-only target or
// one we may not write gives it too.
bool isInUse(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE;
}

// Makes the folders of `target` that are missing (see WholeFile), one after the other. A
// folder is made only after the one before it was found to be no link or junction.
// Throws FileError.
void makeFolders(const std::string& target) {
  const std::optional<std::vector<std::string>> folders = foldersToMake(target);
  if (!folders || folders->empty()) return;
  const DWORD whole = ::GetFileAttributesW(wideName(target, folderOf(target)).c_str());
  if (whole != INVALID_FILE_ATTRIBUTES && (whole & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  std::string walked;
  for (const std::string& name : *folders) {
    walked += walked.empty() ? name : "/" + name;
    const std::wstring wide = wideName(target, walked);
    // CreateDirectoryW never follows a link at the name itself: it is ERROR_ALREADY_EXISTS.
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) {
        fail(target, "cannot make the folder " + walked + ": " + win32::errorText(code));
      }
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      fail(target, walked + ": " + win32::errorText(::GetLastError()));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      fail(target, walked + " is a link, and no folder is made behind one");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) fail(target, walked + " is not a folder");
  }
}

}  // namespace

// Owns the open temporary. Its UTF-16 name is kept beside the handle for the deletion or rename
// that follows closing.
struct WholeFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring temporary;
  bool text = false;  // line feeds are stored as a carriage return and a line feed
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

namespace {

// Creates a new file beside `target` and fills in its name, handle and UTF-16 name. It has to be
// the same folder because commit() renames without permission to copy, which fails between
// volumes.
void createTemporary(const std::string& target, std::string& temporary, HANDLE& file,
                     std::wstring& wide) {
  const std::string folder = folderOf(target);
  const ProcessId self = currentProcessId();
  for (int tries = 0;; ++tries) {
    temporary = folder + temporaryFileName(self, serial++);
    wide = wideName(target, temporary);
    // CREATE_NEW fails on an existing name instead of opening that file, so a leftover of an
    // earlier process with the same id is never overwritten. Read access is there because a
    // PAGE_READWRITE mapping needs it.
    file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return;
    const DWORD code = ::GetLastError();
    // Only a name already taken is worth another try with the next serial number. Other errors end
    // the loop at once, and a taken name ends it on the 101st attempt, when `tries` is 100.
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || tries >= 100) {
      failWithCode(target, code);
    }
  }
}

// Opens the kept temporary `name` for writing (`disposition`: OPEN_ALWAYS, or CREATE_NEW to
// create only). INVALID_HANDLE_VALUE unless it is a plain file on a disk with no other name: the
// name's own entry is opened, never what a link there leads to. Readers are let in (the download
// that continues it reads what it holds by its name, for the digests); writers are not.
HANDLE openKept(const std::wstring& name, DWORD disposition) {
  const HANDLE file =
      ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

WholeFile::WholeFile(std::string target, FileKind kind)
    : m_target(std::move(target)), m_handle(std::make_unique<Handle>()) {
  m_handle->text = kind == FileKind::Text;  // Windows has no execute mode
  wideName(m_target, m_target);  // refuse a name that could never be put in place, up front
  makeFolders(m_target);
  createTemporary(m_target, m_temporary, m_handle->file, m_handle->temporary);
}

WholeFile::WholeFile(std::string target, FileKind kind, std::string_view tag)
    : m_target(std::move(target)), m_handle(std::make_unique<Handle>()), m_kept(true) {
  m_handle->text = kind == FileKind::Text;
  wideName(m_target, m_target);
  makeFolders(m_target);
  m_temporary = folderOf(m_target) + partialFileName(tag);
  m_handle->temporary = wideName(m_target, m_temporary);
  m_handle->file = openKept(m_handle->temporary, OPEN_ALWAYS);
  if (m_handle->file == INVALID_HANDLE_VALUE) {
    // Whatever holds the name (a folder, a link, a file with other names) is no download of
    // ours: it goes, and the download starts afresh under the name.
    if (!::DeleteFileW(m_handle->temporary.c_str()))
      ::RemoveDirectoryW(m_handle->temporary.c_str());
    m_handle->file = openKept(m_handle->temporary, CREATE_NEW);
  }
  if (m_handle->file == INVALID_HANDLE_VALUE) {
    // The name cannot be had: this run writes to an ordinary temporary, the next tries again.
    m_kept = false;
    createTemporary(m_target, m_temporary, m_handle->file, m_handle->temporary);
    return;
  }
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(m_handle->file, LARGE_INTEGER{}, &end, FILE_END)) {
    failWithCode(m_target, ::GetLastError());
  }
  m_size = static_cast<std::uint64_t>(end.QuadPart);
}

bool WholeFile::setModified(std::int64_t nanoseconds) noexcept {
  constexpr std::int64_t STEPS_FROM_1601_TO_1970 = 116'444'736'000'000'000;
  // Dividing before adding keeps the sum within 64 bits and positive for every input, so the cast
  // loses nothing. What is below 100 ns is dropped: 250 ns after the start of 1970 becomes 2 steps
  // past the constant.
  const auto steps = static_cast<std::uint64_t>(nanoseconds / 100 + STEPS_FROM_1601_TO_1970);
  const FILETIME time{static_cast<DWORD>(steps & 0xffffffffU), static_cast<DWORD>(steps >> 32)};
  return ::SetFileTime(m_handle->file, nullptr, nullptr, &time) != 0;
}

WholeFile::~WholeFile() {
  // An uncommitted partial file stays on the disk under its name, where a later run with the same
  // tag finds it.
  if (!m_committed && !m_kept) {
    // The name is moved out because reset() destroys it along with the handle. The handle has to
    // be closed first: it was opened without FILE_SHARE_DELETE, so deleting the file while it is
    // open would fail.
    const std::wstring temporary = std::move(m_handle->temporary);
    m_handle.reset();
    ::DeleteFileW(temporary.c_str());
  }
}

void WholeFile::restart() {
  // SetEndOfFile cuts the file at the current position, so the pointer must go to the start first.
  if (!::SetFilePointerEx(m_handle->file, LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(m_handle->file)) {
    failWithCode(m_target, ::GetLastError());
  }
  m_size = 0;
}

// Deletes the temporary even if it is a kept one. m_handle is null afterwards, so no method that
// uses the file may be called any more.
void WholeFile::discard() noexcept {
  if (m_committed) return;
  const std::wstring temporary = std::move(m_handle->temporary);
  m_handle.reset();
  ::DeleteFileW(temporary.c_str());
  // Makes the destructor and a second discard() return without touching the null handle.
  m_committed = true;
}

void WholeFile::write(const void* data, std::size_t size) {
  const std::size_t size0 = size;
  const char* bytes = static_cast<const char*>(data);
  std::string text;
  if (m_handle->text) {
    text.reserve(size + size / 16);
    for (std::size_t i = 0; i < size; ++i) {
      // "a\nb" grows from 3 bytes to 4 here, which is why the text goes through a buffer of its
      // own.
      if (bytes[i] == '\n') text += '\r';
      text += bytes[i];
    }
    bytes = text.data();
    size = text.size();
  }
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a large buffer goes out in pieces of at most 1 GiB. The
    // loop advances by what was written, not by what was asked.
    const DWORD piece = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(m_handle->file, bytes, piece, &written, nullptr)) {
      failWithCode(m_target, ::GetLastError());
    }
    bytes += written;
    size -= written;
  }
  // Counts the caller's bytes without the added carriage returns: "a\nb" adds 3, though 4 are
  // stored. A failed write throws before this.
  m_size += size0;
}

// Gives the empty temporary its full length and maps all of it for writing. The file pointer is
// left at the end, behind the mapped bytes.
MappedOutput WholeFile::mapForWriting(std::uint64_t size) {
  MappedOutput output;
  // Windows cannot map an empty file, so size 0 returns an output without a view.
  if (size == 0) return output;
  // Text is refused because bytes stored through a view bypass the line-end conversion in write().
  if (m_size != 0 || m_handle->text || size > static_cast<std::uint64_t>(SIZE_MAX)) {
    fail(m_target, "a mapped temporary must start empty and hold bytes");
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(m_handle->file, end, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(m_handle->file)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_DISK_FULL) {
      fail(m_target, "there is no room on the disk for its " + std::to_string(size) + " bytes");
    }
    failWithCode(m_target, code);
  }
  m_size = size;
  // The size goes in as two 32-bit halves: 5 GiB is 1 in the high half and 0x40000000 in the low
  // one.
  const HANDLE mapping =
      ::CreateFileMappingW(m_handle->file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                           static_cast<DWORD>(size & 0xffffffffU), nullptr);
  if (mapping == nullptr) failWithCode(m_target, ::GetLastError());
  // The view keeps the mapping alive.
  void* base = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD code = ::GetLastError();
  ::CloseHandle(mapping);
  if (base == nullptr) failWithCode(m_target, code);
  output.m_base = base;
  output.m_size = size;
  return output;
}

// Hands the changed pages to the file and unmaps the view. Clearing the base makes a second call
// harmless.
void MappedOutput::release() noexcept {
  if (m_base != nullptr) {
    ::FlushViewOfFile(m_base, 0);
    ::UnmapViewOfFile(m_base);
  }
  m_base = nullptr;
  m_size = 0;
}

void WholeFile::commit(Durability /*always written through*/) {
  const std::wstring target = wideName(m_target, m_target);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fail(m_target, "it is a folder");
  }
  // The data must be on the disk before the rename; otherwise a power cut could leave the target's
  // name on incomplete contents.
  if (!::FlushFileBuffers(m_handle->file)) failWithCode(m_target, ::GetLastError());
  const HANDLE file = m_handle->file;
  // Cleared before closing, so that ~Handle does not close the handle again if the next line
  // throws.
  m_handle->file = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(file)) failWithCode(m_target, ::GetLastError());
  // Works only once the handle is closed, since it shared nothing. On failure m_committed stays
  // false, so the destructor still deletes an ordinary temporary and leaves a partial one.
  if (!::MoveFileExW(m_handle->temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    if (isInUse(code)) {
      fail(m_target,
           "it is in use (a running program or a file another program holds open), "
           "or may not be replaced: " +
               win32::errorText(code));
    }
    failWithCode(m_target, code);
  }
  m_committed = true;
}

// Commits `first`, then `second`. If the second commit fails, the backup made beforehand is moved
// back over the first target, and the error goes on to the caller.
void commitTogether(WholeFile& first, WholeFile& second, Durability durability) {
  const std::wstring target = wideName(first.target(), first.target());
  const std::wstring backup = wideName(
      first.target(), folderOf(first.target()) + temporaryFileName(currentProcessId(), serial++));
  // The hard link is a second name for the old file, so its data outlives the rename over `target`
  // without being copied.
  const bool kept = ::CreateHardLinkW(backup.c_str(), target.c_str(), nullptr) != 0;
  try {
    first.commit(durability);
  } catch (...) {
    // The failed commit replaced nothing, so only the extra name has to go.
    if (kept) ::DeleteFileW(backup.c_str());
    throw;
  }
  try {
    second.commit(durability);
  } catch (...) {
    if (!kept || !::MoveFileExW(backup.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ::DeleteFileW(target.c_str());
    }
    if (kept) ::DeleteFileW(backup.c_str());
    throw;
  }
  if (kept) ::DeleteFileW(backup.c_str());
}

std::optional<DiskSpace> diskSpace(const std::string& folder) {
  ULARGE_INTEGER available{}, capacity{};
  std::string path = folder;
  for (;;) {
    const std::optional<std::wstring> wide = win32::strictWide(path.empty() ? "." : path);
    if (!wide) return std::nullopt;
    if (::GetDiskFreeSpaceExW(wide->c_str(), &available, &capacity, nullptr)) break;
    const DWORD code = ::GetLastError();
    if ((code != ERROR_PATH_NOT_FOUND && code != ERROR_FILE_NOT_FOUND) || path.empty()) {
      return std::nullopt;
    }
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    if (path.empty() || path.back() == ':') return std::nullopt;  // a root that is not there
    path = folderOf(path);
  }
  return DiskSpace{available.QuadPart, capacity.QuadPart};
}

void sweepLeftovers(const std::string& folder,
                    const std::function<bool(std::string_view tag)>& keepPartial) {
  std::optional<std::wstring> path = win32::strictWide(folder);
  if (!path) return;
  // An empty path gets no separator, so the search pattern is "*" in the working directory and not
  // the root of the drive.
  if (!path->empty() && path->back() != L'\\' && path->back() != L'/') *path += L'\\';
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW((*path + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  // A search handle is closed by FindClose, not CloseHandle. The owner does it on every way out,
  // even if keepPartial throws.
  const std::unique_ptr<void, decltype(&::FindClose)> owner(search, &::FindClose);
  const ProcessId self = currentProcessId();
  do {
    // In a do-while loop, `continue` goes to the condition, so FindNextFileW still moves on to the
    // next entry.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string fileName = win32::narrow(entry.cFileName);
    if (const std::optional<std::string_view> tag = partialTag(fileName)) {
      // A link under such a name would block its download.
      const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      // Without a keepPartial function, partial files stay and only links under such names are
      // deleted.
      if (link || (keepPartial && !keepPartial(*tag))) {
        ::DeleteFileW((*path + entry.cFileName).c_str());
      }
      continue;
    }
    const std::optional<ProcessId> process = temporaryOwner(fileName);
    // This process may still be writing its own temporaries, and so may other running ones. If a
    // dead owner's id is in use again, its file waits for a later sweep.
    if (!process || *process == self || processExists(*process)) continue;
    ::DeleteFileW((*path + entry.cFileName).c_str());
  } while (::FindNextFileW(search, &entry));
}

}  // namespace platform
