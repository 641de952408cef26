// What platform/files.h offers on top of each system's WholeFile.
#include "platform/files.h"

#include <utility>

#include "platform/names.h"

namespace platform {

std::string folderOf(const std::string& name) {
#if defined(_WIN32)
  const std::size_t separator = name.find_last_of("/\\");
#else
  const std::size_t separator = name.find_last_of('/');
#endif
  // The separator is kept, so "a/b.dat" gives "a/" and a file name can be appended directly.
  return separator == std::string::npos ? std::string() : name.substr(0, separator + 1);
}

std::optional<std::vector<std::string>> foldersToMake(const std::string& target) {
#if defined(_WIN32)
  constexpr std::string_view SEPARATORS = "/\\";
  const bool rooted = !target.empty() && (target[0] == '/' || target[0] == '\\' ||
                                          (target.size() >= 2 && target[1] == ':'));
#else
  constexpr std::string_view SEPARATORS = "/";
  const bool rooted = !target.empty() && target[0] == '/';
#endif
  // None means the name may leave the working directory; an empty list means it stays there and
  // needs no folder.
  if (rooted) return std::nullopt;
  std::vector<std::string> folders;
  std::string_view rest = target;
  for (std::size_t separator = rest.find_first_of(SEPARATORS); separator != std::string::npos;
       separator = rest.find_first_of(SEPARATORS)) {
    const std::string_view component = rest.substr(0, separator);
    rest.remove_prefix(separator + 1);
    // "a//./b.dat" therefore lists only "a".
    if (component.empty() || component == ".") continue;
    // Refused even where the path comes back inside, as in "a/../b.dat", since the components are
    // not resolved against each other.
    if (component == "..") return std::nullopt;
    if (!isNameUsableHere(component)) {
      throw FileError(target, "cannot write " + target +
                                  ": this system cannot hold a folder named " +
                                  std::string(component));
    }
    folders.emplace_back(component);
  }
  // What remains after the last separator is the target's own name, so it is never listed as a
  // folder.
  if (rest == "..") return std::nullopt;
  return folders;
}

MappedOutput::~MappedOutput() { release(); }

// The source is left null and zero, so its destructor has no view to release and the mapping keeps
// one owner.
MappedOutput::MappedOutput(MappedOutput&& other) noexcept
    : m_base(std::exchange(other.m_base, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedOutput& MappedOutput::operator=(MappedOutput&& other) noexcept {
  if (this != &other) {
    // The old view has to go before its pointer is overwritten; on self-assignment this would
    // release the very view being kept.
    release();
    m_base = std::exchange(other.m_base, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

void writeWholeFile(const std::string& target, std::string_view bytes, FileKind kind,
                    Durability durability) {
  // If the write throws, the uncommitted writer's destructor removes the temporary and the target
  // keeps its old content.
  WholeFile file(target, kind);
  file.write(bytes.data(), bytes.size());
  file.commit(durability);
}

}  // namespace platform
