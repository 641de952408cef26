// Block indexes: for one large file of a release, its blocks, each with a weak rolling checksum
// and a strong digest, so that a launcher holding any other content of that file (an older
// release, a damaged copy, a kept download) finds which of its blocks it already has, at any
// offset, and fetches only the others as ranges of the file itself. The scan over local content
// and the making of an index are in updater/blocks/block_scan.h.
//
// The index is published under the release's top as blockIndexName(the file's SHA-256), and the
// file's manifest line lists it as ",blocks=SIZE:SHA256" (the index's own size and SHA-256), so a
// signed manifest covers it. Launchers that do not know the field ignore it.
//
// Format (binary, every number little-endian):
//   offset  bytes  field
//        0      8  "brnxblk1": the format and its version
//        8      8  the file's size in bytes
//       16      4  the block size: a power of two from MIN_BLOCK_SIZE to MAX_BLOCK_SIZE, at most
//                  the file's size
//       20      4  the number of blocks: the file's size divided by the block size, rounded up
//       24     32  the file's SHA-256
//       56  24 * number of blocks, in the file's order: the block's weak checksum (8 bytes,
//                  weakSum() of its bytes) and its MD5 (16 bytes); the last block holds what
//                  is left of the file and may be shorter than the others
// and nothing after them. Blocks with the same bytes have the same sums: repeated entries are
// allowed (a file with runs of zeros has them).
//
// Block size: blockSizeFor(), the smallest power of two whose square is at least the file's size,
// from 4 KiB to 1 MiB (1 GiB: 32 KiB blocks, an index of 768 KiB; 4 GiB: 64 KiB blocks, 1.5 MiB):
// an index of a few thousandths of a percent of the file, and a change costing little more than
// one block around it. Files beyond MAX_INDEXED_SIZE (1 TiB, 2^20 blocks of 1 MiB) get no index.
//
// Sums: the weak checksum is a polynomial hash modulo 2^64, rolled a byte at a time. Its 64 bits
// are what keeps a scan cheap: a 4 GiB scan against 2^16 blocks asks about 2^32 offsets, and with
// 32-bit sums about 2^16 offsets would pass by chance, each costing a block's MD5 (as much as the
// scan itself); with 64 bits about 2^-16 do. The strong digest decides: even if the weak checksum
// told nothing (data shaped against the polynomial), 2^32 offsets times 2^16 blocks is 2^48
// comparisons of 128-bit digests, a false match with a chance of about 2^-80. MD5 rather than a
// truncated SHA-256: a player holding the same content digests all of it, and MD5 costs what
// md5sum costs on every machine (SHA-256 is 2-3 times slower without SHA instructions). Its
// weakness, collisions someone builds with both inputs in hand, costs nothing here: the rebuilt
// file is checked whole (size, MD5, SHA-256) before it is placed, so a false match only sends
// the launcher to the whole file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr std::uint32_t MIN_BLOCK_SIZE = 4096;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = std::uint32_t{1} << 20;
// The most blocks an index holds, and the largest file that gets one.
inline constexpr std::uint32_t MAX_INDEX_BLOCKS = std::uint32_t{1} << 20;
inline constexpr std::uint64_t MAX_INDEXED_SIZE = std::uint64_t{MAX_BLOCK_SIZE} * MAX_INDEX_BLOCKS;
// The smallest file the manifest tool writes an index for: below it the index and the ranges
// would save too little to be worth a request more.
inline constexpr std::uint64_t MIN_INDEXED_SIZE = std::uint64_t{1} << 20;

inline constexpr std::string_view BLOCK_INDEX_MAGIC = "brnxblk1";
inline constexpr std::size_t BLOCK_INDEX_HEADER = 56;
inline constexpr std::size_t BLOCK_ENTRY_BYTES = 24;
// The largest index the format allows: 24 MiB and its header.
inline constexpr std::uint64_t MAX_BLOCK_INDEX_BYTES =
    BLOCK_INDEX_HEADER + std::uint64_t{BLOCK_ENTRY_BYTES} * MAX_INDEX_BLOCKS;

// The folder of the release that holds its block indexes; never a game file's folder.
inline constexpr std::string_view BLOCK_FOLDER = "brannix-blocks";

// The block size the manifest tool chooses for a file of `size` bytes (see above).
std::uint32_t blockSizeFor(std::uint64_t size);

// Where the index of the content whose SHA-256 is `sha256` (64 lower-case hexadecimal digits)
// lies, under the update base: "brannix-blocks/SHA256.idx".
std::string blockIndexName(std::string_view sha256);

// The weak checksum: sum of byte[i] * WEAK_BASE^(n-1-i) modulo 2^64 over the n bytes. Rolled by
// one byte: next = current * WEAK_BASE - leaving * WEAK_BASE^n + entering.
inline constexpr std::uint64_t WEAK_BASE = 0x9e3779b97f4a7c15;
std::uint64_t weakSum(const unsigned char* bytes, std::size_t size);
// WEAK_BASE^n modulo 2^64, what the leaving byte is multiplied by when a window of n rolls.
std::uint64_t weakBasePower(std::uint64_t n);

// The sums of one block.
struct BlockSums {
  std::uint64_t weak = 0;
  std::array<unsigned char, 16> md5{};
  bool operator==(const BlockSums&) const = default;
};

// An index read, or made by makeBlockIndex().
struct BlockIndex {
  std::uint64_t fileSize = 0;
  std::uint32_t blockSize = 0;
  std::array<unsigned char, 32> sha256{};  // of the whole file
  std::vector<BlockSums> blocks;

  // The bytes of block `i` of the file: blockSize, less for the last one.
  std::uint32_t lengthOf(std::size_t i) const;
};

// Why an index was refused.
enum class BlockIndexFault {
  NotListed,      // more or fewer bytes than its line lists
  Truncated,      // ends inside its header or inside its blocks
  NotAnIndex,     // another format, or a later version of this one
  OtherContent,   // for a file of another size or SHA-256 than its line's
  BadBlockSize,   // 0, not a power of two, outside the sizes allowed, or larger than the file
  BadCount,       // a number of blocks that does not fit the file's size and the block size
  TrailingBytes,  // bytes after the last block
};

// An index refused; fault() says why.
class BlockIndexError : public std::runtime_error {
 public:
  BlockIndexError(BlockIndexFault fault, const std::string& what)
      : std::runtime_error(what), m_fault(fault) {}
  BlockIndexFault fault() const noexcept { return m_fault; }

 private:
  BlockIndexFault m_fault;
};

// What the file's manifest line says of the index and the file it is for.
struct IndexListing {
  std::uint64_t indexSize = 0;  // from its blocks= field
  std::uint64_t fileSize = 0;   // from its size= field
  std::string_view sha256;      // the file's, from its sha256= field, either case
};

// Reads an index fetched for the line `listed`: every field is checked against the format and
// the line, in the order of BlockIndexFault. The index's own SHA-256 (the blocks= field's) is the
// fetch's check, made on the bytes as they arrive and before this is called (this library has no
// digests). Throws BlockIndexError.
BlockIndex readBlockIndex(std::string_view bytes, const IndexListing& listed);

// The bytes of `index` in the format above.
std::string formatBlockIndex(const BlockIndex& index);

// The blocks= field of a manifest line: the index's size (1 to MAX_BLOCK_INDEX_BYTES) and
// SHA-256 (64 lower-case hexadecimal digits, a view into the line).
struct BlocksField {
  std::uint64_t size = 0;
  std::string_view sha256;
};

// The first well-formed blocks= field of a manifest line (white space stripped from the field);
// none when there is none. A malformed one is ignored, as a field the launcher does not know.
std::optional<BlocksField> findBlocksField(std::string_view line);

// ",blocks=SIZE:SHA256", a field to add to a file line before its line end.
std::string formatBlocksField(std::uint64_t size, std::string_view sha256);

}  // namespace updater
