/*
 * Reads and writes block indexes, computes the weak sum of a run of bytes, and finds or formats
 * the blocks= field that lists an index. readBlockIndex() leaves the header to readHeader(), which
 * checks the length before reading and the block size before dividing by it, and fills the block
 * table only once the byte count fits. formatBlockIndex() writes the same layout back. Numbers
 * pass through readLe() and appendLe(), so the host's byte order plays no part.
 */
#include "updater/manifest/block_index.h"

#include <algorithm>
#include <bit>

#include "text/text.h"

namespace updater {

namespace {

constexpr std::string_view BLOCKS_KEY = "blocks=";
constexpr std::size_t SHA256_DIGITS = 64;

std::uint64_t readLe(const unsigned char* at, std::size_t bytes) {
  std::uint64_t value = 0;
  // Goes from the last byte to the first, so the bytes 00 10 00 00 give 0x1000, which is 4096.
  // More than 8 bytes would push the high ones out.
  for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

void appendLe(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the 32 bytes at `bytes` are the digest `hex` spells (64 digits of either case).
bool sameDigest(const unsigned char* bytes, std::string_view hex) {
  // Comes first so that the pairs of digits read below lie inside `hex`.
  if (hex.size() != SHA256_DIGITS) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0 || bytes[i] != ((high << 4) | low)) return false;
  }
  return true;
}

[[noreturn]] void refuse(BlockIndexFault fault, const std::string& why) {
  throw BlockIndexError(fault, "the block index " + why);
}

// Checks the header of `bytes` against `listed`; gives the block size and the number of blocks.
std::pair<std::uint32_t, std::uint32_t> readHeader(std::string_view bytes,
                                                   const IndexListing& listed) {
  if (bytes.size() != listed.indexSize) {
    refuse(BlockIndexFault::NotListed, "holds " + std::to_string(bytes.size()) +
                                           " bytes, its line lists " +
                                           std::to_string(listed.indexSize));
  }
  // Past this check the header's fixed offsets, up to byte 55, can be read.
  if (bytes.size() < BLOCK_INDEX_HEADER) refuse(BlockIndexFault::Truncated, "ends in its header");
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.substr(0, BLOCK_INDEX_MAGIC.size()) != BLOCK_INDEX_MAGIC) {
    refuse(BlockIndexFault::NotAnIndex, "is not one of this format");
  }
  const std::uint64_t fileSize = readLe(at + 8, 8);
  if (fileSize != listed.fileSize || !sameDigest(at + 24, listed.sha256)) {
    refuse(BlockIndexFault::OtherContent, "is for other content than its line's");
  }
  const auto blockSize = static_cast<std::uint32_t>(readLe(at + 16, 4));
  // Zero has no single bit, so it is refused here and cannot reach the division below.
  if (!std::has_single_bit(blockSize) || blockSize < MIN_BLOCK_SIZE || blockSize > MAX_BLOCK_SIZE ||
      blockSize > fileSize) {
    refuse(BlockIndexFault::BadBlockSize, "has a bad block size " + std::to_string(blockSize));
  }
  const auto count = static_cast<std::uint32_t>(readLe(at + 20, 4));
  // Rounds up without adding to fileSize, which could overflow: 10000 bytes in blocks of 4096 are
  // 2 full ones and a rest, so 3.
  if (count > MAX_INDEX_BLOCKS ||
      count != fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0)) {
    refuse(BlockIndexFault::BadCount,
           "lists " + std::to_string(count) + " blocks for " + std::to_string(fileSize) + " bytes");
  }
  return {blockSize, count};
}

}  // namespace

std::uint32_t blockSizeFor(std::uint64_t size) {
  // The square is taken in 64 bits because 65536 squared is already 2^32. For 100 MiB, 8192
  // squared is too small and 16384 squared is enough, so the result is 16 KiB.
  std::uint32_t block = MIN_BLOCK_SIZE;
  while (block < MAX_BLOCK_SIZE && std::uint64_t{block} * block < size) block *= 2;
  return block;
}

std::string blockIndexName(std::string_view sha256) {
  return std::string(BLOCK_FOLDER) + "/" + std::string(sha256) + ".idx";
}

std::uint64_t weakSum(const unsigned char* bytes, std::size_t size) {
  // Four chains of every fourth byte, joined at the end: the same sum, without each byte
  // waiting for the multiplication before it.
  constexpr std::uint64_t B2 = WEAK_BASE * WEAK_BASE;
  constexpr std::uint64_t B3 = B2 * WEAK_BASE;
  constexpr std::uint64_t B4 = B2 * B2;
  std::uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    h0 = h0 * B4 + bytes[i];
    h1 = h1 * B4 + bytes[i + 1];
    h2 = h2 * B4 + bytes[i + 2];
    h3 = h3 * B4 + bytes[i + 3];
  }
  // For 5 bytes the chains hold b0 to b3 and join to b0*B3 + b1*B2 + b2*WEAK_BASE + b3; the loop
  // below then multiplies by WEAK_BASE and adds b4.
  std::uint64_t sum = h0 * B3 + h1 * B2 + h2 * WEAK_BASE + h3;
  for (; i < size; ++i) sum = sum * WEAK_BASE + bytes[i];
  return sum;
}

std::uint64_t weakBasePower(std::uint64_t n) {
  std::uint64_t power = 1, base = WEAK_BASE;
  // Repeated squaring: for n = 5, binary 101, the power takes in WEAK_BASE and WEAK_BASE^4.
  // Unsigned overflow is the modulo 2^64, and n = 0 gives 1.
  for (; n != 0; n >>= 1, base *= base) {
    if ((n & 1) != 0) power *= base;
  }
  return power;
}

std::uint32_t BlockIndex::lengthOf(std::size_t i) const {
  // Needs `i` below the number of blocks, or the subtraction can wrap. For 10000 bytes in blocks
  // of 4096, block 2 starts at 8192 and has 1808 bytes.
  const std::uint64_t start = std::uint64_t{blockSize} * i;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, fileSize - start));
}

BlockIndex readBlockIndex(std::string_view bytes, const IndexListing& listed) {
  const auto [blockSize, count] = readHeader(bytes, listed);
  const std::uint64_t end = BLOCK_INDEX_HEADER + std::uint64_t{BLOCK_ENTRY_BYTES} * count;
  // After both tests the bytes hold exactly `count` entries, so the loop below needs no bounds
  // check.
  if (bytes.size() < end) refuse(BlockIndexFault::Truncated, "ends inside its blocks");
  if (bytes.size() > end) refuse(BlockIndexFault::TrailingBytes, "has bytes after its blocks");
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  BlockIndex index;
  index.fileSize = listed.fileSize;
  index.blockSize = blockSize;
  std::copy(at + 24, at + 56, index.sha256.begin());
  index.blocks.resize(count);
  const unsigned char* entry = at + BLOCK_INDEX_HEADER;
  for (BlockSums& block : index.blocks) {
    block.weak = readLe(entry, 8);
    std::copy(entry + 8, entry + BLOCK_ENTRY_BYTES, block.md5.begin());
    entry += BLOCK_ENTRY_BYTES;
  }
  return index;
}

std::string formatBlockIndex(const BlockIndex& index) {
  std::string out(BLOCK_INDEX_MAGIC);
  out.reserve(BLOCK_INDEX_HEADER + BLOCK_ENTRY_BYTES * index.blocks.size());
  appendLe(out, index.fileSize, 8);
  appendLe(out, index.blockSize, 4);
  appendLe(out, index.blocks.size(), 4);
  out.append(reinterpret_cast<const char*>(index.sha256.data()), index.sha256.size());
  for (const BlockSums& block : index.blocks) {
    appendLe(out, block.weak, 8);
    out.append(reinterpret_cast<const char*>(block.md5.data()), block.md5.size());
  }
  return out;
}

std::optional<BlocksField> findBlocksField(std::string_view line) {
  std::size_t at = line.find(',');
  if (at == line.npos) return std::nullopt;
  at = line.find(',', at + 1);  // the fields after the MD5
  while (at != line.npos) {
    const std::size_t end = line.find(',', at + 1);
    std::string_view field =
        text::stripWhiteSpace(line.substr(at + 1, end == line.npos ? line.npos : end - at - 1));
    // Moves on before the tests, so that a `continue` goes to the next field and not round the
    // same one forever.
    at = end;
    if (!field.starts_with(BLOCKS_KEY)) continue;
    field.remove_prefix(BLOCKS_KEY.size());
    const std::size_t colon = field.find(':');
    if (colon == field.npos) continue;
    const std::optional<std::uint64_t> size =
        text::parseDecimal(field.substr(0, colon), MAX_BLOCK_INDEX_BYTES);
    const std::string_view sha256 = field.substr(colon + 1);
    if (!size || *size == 0 || !text::isLowerHex(sha256, SHA256_DIGITS)) continue;
    return BlocksField{*size, sha256};
  }
  return std::nullopt;
}

// Checks nothing: a size of 0 or an upper-case digest gives a field that findBlocksField() passes
// over.
std::string formatBlocksField(std::uint64_t size, std::string_view sha256) {
  return "," + std::string(BLOCKS_KEY) + std::to_string(size) + ":" + std::string(sha256);
}

}  // namespace updater
