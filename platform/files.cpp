// What platform/files.h offers on top of each system's WholeFile.
#include "platform/files.h"

#include <utility>

namespace platform {

std::string folderOf(const std::string& name) {
#if defined(_WIN32)
  const std::size_t separator = name.find_last_of("/\\");
#else
  const std::size_t separator = name.find_last_of('/');
#endif
  // Keeps the separator, so a file name can be appended directly: "a/b.txt" gives "a/".
  return separator == std::string::npos ? std::string() : name.substr(0, separator + 1);
}

MappedOutput::~MappedOutput() { release(); }

// Leaves the source null and zero, so the view has one owner.
MappedOutput::MappedOutput(MappedOutput&& other) noexcept
    : m_base(std::exchange(other.m_base, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedOutput& MappedOutput::operator=(MappedOutput&& other) noexcept {
  // Without this test, moving an object to itself would release its own view.
  if (this != &other) {
    release();
    m_base = std::exchange(other.m_base, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

void writeWholeFile(const std::string& target, std::string_view bytes, FileKind kind,
                    Durability durability) {
  WholeFile file(target, kind);
  // If this throws, the uncommitted writer's destructor removes the temporary and the target keeps
  // its old content.
  file.write(bytes.data(), bytes.size());
  file.commit(durability);
}

}  // namespace platform
