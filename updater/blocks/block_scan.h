// The rolling scan: which blocks of a file, as its block index lists them, some local content
// already holds (at any offset), and which the launcher must fetch. Also the making of an index,
// for the manifest tool. The index's format is in updater/manifest/block_index.h.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "updater/manifest/block_index.h"

namespace platform {
class MappedFile;
}

namespace updater {

// The index of the `size` bytes at `bytes`, whose SHA-256 is `sha256` (64 hexadecimal digits),
// with blockSizeFor(size) blocks. Only for 1 to MAX_INDEXED_SIZE bytes. Throws DigestError.
BlockIndex makeBlockIndex(const unsigned char* bytes, std::uint64_t size, std::string_view sha256);

// A run of bytes of the new file.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Where a block was found, for a block the local content does not hold.
inline constexpr std::uint64_t NOT_FOUND = UINT64_MAX;

// What a scan found.
struct BlockScan {
  // For every block of the index, in its order: the offset in the local content of bytes whose
  // sums are the block's, or NOT_FOUND.
  std::vector<std::uint64_t> found;
  // The bytes of the new file the local content does not give: the blocks not found, adjacent
  // ones joined into one range, in the file's order.
  std::vector<ByteRange> missing;

  std::uint64_t missingBytes() const;
};

// Scans the `size` bytes at `bytes` for the blocks of `index`: the weak checksum rolled a byte at
// a time over every offset, a block's MD5 confirming each offset whose weak checksum is one of
// the index's. After a block is found the scan moves on by a whole block, and tries the next
// block of the file there first (by its MD5 alone), so content that is mostly the file's costs
// about one MD5 of it. The last block, when shorter than the others, is looked for where the
// block before it was found (just after it) and at the end of the content. Blocks with the same
// sums are found together. Memory besides the index: 40 to 70 bytes a block (a bitmap of at
// most 1 MiB among them): 2 MiB for the 32,768 blocks of a 1 GiB file. Looks at `stop` between
// pieces of a few MiB. None when stopped. Throws DigestError.
std::optional<BlockScan> scanBlocks(const BlockIndex& index, const unsigned char* bytes,
                                    std::uint64_t size, const std::stop_token& stop = {});

// scanBlocks() over a mapped local file, its bytes touched within platform::runMapped(): none
// when stopped, or when the file shrank under the scan (another program) so that a mapped byte
// could not be had. Throws DigestError.
std::optional<BlockScan> scanBlocks(const BlockIndex& index, const platform::MappedFile& local,
                                    const std::stop_token& stop = {});

}  // namespace updater
