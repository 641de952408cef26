// The Windows half of platform/reading.h.
#include "platform/reading.h"

#include <utility>

#include "platform/win32/text.h"

namespace platform {

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows counts file times in 100 ns steps since 1601; in nanoseconds since 1970 they fit the
// stamp's 64 bits (in nanoseconds since 1601 they would not).
constexpr std::int64_t STEPS_FROM_1601_TO_1970 = 116'444'736'000'000'000;

std::int64_t nanosecondsOf(std::int64_t steps) { return (steps - STEPS_FROM_1601_TO_1970) * 100; }

std::int64_t nanosecondsOf(const FILETIME& time) {
  return nanosecondsOf(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

// The stamp of an open file; none when the system cannot tell.
std::optional<FileStamp> stampOfHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modifiedNs = nanosecondsOf(info.ftLastWriteTime);
  // The change time moves with every change to the file's data or attributes, whatever its
  // last-write time is set back to; the creation time stands in where the system has none.
  FILE_BASIC_INFO basic{};
  stamp.changedNs = ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                        ? nanosecondsOf(basic.ChangeTime.QuadPart)
                        : nanosecondsOf(info.ftCreationTime);
  return stamp;
}

bool isFolder(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens `name` for reading, sharing it as an ordinary reader does; INVALID_HANDLE_VALUE when it
// cannot be opened. A folder opens too (for its stamp) only with `folders`.
HANDLE openForReading(const std::string& name, bool folders) {
  const std::optional<std::wstring> wide = win32::strictWide(name);
  if (!wide) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | (folders ? FILE_FLAG_BACKUP_SEMANTICS : 0),
      nullptr);
}

}  // namespace

// Large pages on Windows need a privilege that players do not hold.
void preferLargePages(void* /*data*/, std::size_t /*size*/) noexcept {}

MappedFile::MappedFile(const FileReader& reader) : m_size(reader.stamp().size) {
  if (m_size == 0) return;
  if (m_size > SIZE_MAX) throw ReadError("the file is too large to be mapped");
  const HANDLE mapping =
      ::CreateFileMappingW(handleOf(reader.m_handle), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) throw ReadError(win32::errorText(::GetLastError()));
  // The view keeps the mapping alive, and the file cannot be shrunk while it lasts.
  m_base = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(m_size));
  const DWORD code = ::GetLastError();
  ::CloseHandle(mapping);
  if (m_base == nullptr) throw ReadError(win32::errorText(code));
}

MappedFile::~MappedFile() {
  if (m_base != nullptr) ::UnmapViewOfFile(m_base);
}

// A mapped file cannot be shrunk here, and a view of a temporary has its room already.
bool runMapped(void (*work)(void* context), void* context) {
  work(context);
  return true;
}

std::optional<FileReader> FileReader::open(const std::string& name) {
  const HANDLE file = openForReading(name, false);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileStamp> stamp = stampOfHandle(file);
  // Only a file on a disk: not a folder, a device (NUL, CON, a serial port) or a pipe.
  if (!stamp || isFolder(file) || ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  return FileReader(reinterpret_cast<std::intptr_t>(file), *stamp);
}

FileReader::~FileReader() {
  if (m_handle != -1) ::CloseHandle(handleOf(m_handle));
}

FileReader::FileReader(FileReader&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)),
      m_stamp(other.m_stamp),
      m_position(other.m_position),
      m_atEnd(other.m_atEnd) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1) ::CloseHandle(handleOf(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_stamp = other.m_stamp;
    m_position = other.m_position;
    m_atEnd = other.m_atEnd;
  }
  return *this;
}

std::size_t FileReader::read(void* buffer, std::size_t size) {
  if (m_atEnd || size == 0) return 0;
  const DWORD request = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(handleOf(m_handle), buffer, request, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_HANDLE_EOF) throw ReadError(win32::errorText(code));
  }
  m_position += got;
  m_atEnd = got == 0 || (got < request && m_position == m_stamp.size);
  return got;
}

bool isFolder(const std::string& name) {
  const std::optional<std::wstring> wide = win32::strictWide(name);
  if (!wide) return false;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<FileStamp> FileReader::stampNow() const { return stampOfHandle(handleOf(m_handle)); }

std::optional<FileStamp> stampOf(const std::string& name) {
  const HANDLE file = openForReading(name, true);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileStamp> stamp = stampOfHandle(file);
  ::CloseHandle(file);
  return stamp;
}

}  // namespace platform
