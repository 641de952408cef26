// What platform/reading.h offers on top of each system's FileReader.
#include "platform/reading.h"

#include <algorithm>

namespace platform {

// Reads a file whole into one string whose memory is hinted for large pages while still untouched,
// which is why making room builds a fresh string, copies the old text in after the hint and swaps
// the two.
void reserveLarge(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  preferLargePages(grown.data(), grown.capacity());
  grown.append(text);
  text.swap(grown);
}

std::optional<std::string> readWholeFile(const std::string& name, std::size_t maxBytes) {
  std::optional<FileReader> file = FileReader::open(name);
  if (!file) return std::nullopt;
  const auto tooLarge = [&] {
    return FileTooLarge(name + " is larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (file->stamp().size > maxBytes) throw tooLarge();
  // One byte more than the file had tells a file that grew meanwhile.
  std::string bytes;
  // Comes before resize(), which writes zeros and so touches the pages.
  reserveLarge(bytes, static_cast<std::size_t>(file->stamp().size) + 1);
  bytes.resize(static_cast<std::size_t>(file->stamp().size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > maxBytes) throw tooLarge();
      // Here used is at least 1 and at most maxBytes, so the buffer grows: with maxBytes 15, a
      // full 11 becomes 16, and filling those 16 throws.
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
