// What platform/reading.h offers on top of each system's FileReader.
#include "platform/reading.h"

#include <algorithm>

namespace platform {

std::optional<std::string> readWholeFile(const std::string& name, std::size_t maxBytes) {
  std::optional<FileReader> file = FileReader::open(name);
  if (!file) return std::nullopt;
  const auto tooLarge = [&] {
    return FileTooLarge(name + " is larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (file->stamp().size > maxBytes) throw tooLarge();
  // One byte more than the file had tells a file that grew meanwhile.
  std::string bytes(static_cast<std::size_t>(file->stamp().size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > maxBytes) throw tooLarge();
      bytes.resize(std::min(maxBytes + 1, 2 * used));
    }
    const std::size_t got = file->read(bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    used += got;
  }
  if (used > maxBytes) throw tooLarge();
  bytes.resize(used);
  return bytes;
}

}  // namespace platform
