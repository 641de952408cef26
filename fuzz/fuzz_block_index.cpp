// A block index as the launcher reads it, fetched for a line that lists its size and the file's
// size and SHA-256: the first 8 bytes of the input give the file's size, the rest is the index.
// What is read fits the line and its format, and reads back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "updater/manifest/block_index.h"

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// The file's SHA-256 as the index holds it, in hexadecimal digits: the line the index is read
// against agrees with the index on it, so that the reader goes on to the blocks.
std::string sha256Of(std::string_view index) {
  std::string hex;
  for (std::size_t i = 24; i < 56; ++i) {
    const auto byte = static_cast<unsigned char>(i < index.size() ? index[i] : 0);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 15];
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t fileSize = 0;
  for (std::size_t i = 8; i-- > 0;) fileSize = (fileSize << 8) | data[i];
  const std::string_view index(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::string sha256 = sha256Of(index);
  try {
    const updater::BlockIndex read =
        updater::readBlockIndex(index, {index.size(), fileSize, sha256});
    FUZZ_CHECK(read.fileSize == fileSize);
    FUZZ_CHECK(read.blockSize >= updater::MIN_BLOCK_SIZE &&
               read.blockSize <= updater::MAX_BLOCK_SIZE);
    FUZZ_CHECK((read.blockSize & (read.blockSize - 1)) == 0 && read.blockSize <= fileSize);
    FUZZ_CHECK(!read.blocks.empty() && read.blocks.size() <= updater::MAX_INDEX_BLOCKS);
    FUZZ_CHECK((read.blocks.size() - 1) * std::uint64_t{read.blockSize} < fileSize);
    FUZZ_CHECK(read.blocks.size() * std::uint64_t{read.blockSize} >= fileSize);
    FUZZ_CHECK(read.lengthOf(read.blocks.size() - 1) >= 1);
    FUZZ_CHECK(updater::formatBlockIndex(read) == index);
  } catch (const updater::BlockIndexError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  // A line that lists one byte more is refused, whatever the bytes.
  try {
    updater::readBlockIndex(index, {index.size() + 1, fileSize, sha256});
    FUZZ_CHECK(false);
  } catch (const updater::BlockIndexError& e) {
    FUZZ_CHECK(e.fault() == updater::BlockIndexFault::NotListed);
  }
  return 0;
}
