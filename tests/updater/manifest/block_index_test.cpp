/*
 * Exercises the block index, which describes a file as blocks with a weak sum and an MD5 each, and
 * the manifest field that lists such an index. The index tests format a made-up index to bytes,
 * read it back whole, then damage the bytes or the listing and expect a particular fault. Others
 * pin down the choice of block size and the arithmetic that rolls the weak sum along. The field
 * tests cover finding blocks= on a line and check that the rest of the line reads the same with it
 * as without.
 */
#include "updater/manifest/block_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "updater/manifest/listed_file.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/patch_field.h"

namespace {

using updater::BlockIndexFault;

// The hexadecimal form of the 32 bytes 0xaa that madeUp() stores; if the two differed, the good
// index would be refused as OtherContent.
const std::string FILE_SHA256(64, 'a');

// An index of a file of `fileSize` bytes in `blockSize` blocks, each block's sums made up.
updater::BlockIndex madeUp(std::uint64_t fileSize, std::uint32_t blockSize) {
  updater::BlockIndex index;
  index.fileSize = fileSize;
  index.blockSize = blockSize;
  index.sha256.fill(0xaa);
  // Rounds up, so a short last block is counted: (100,000 + 4095) / 4096 gives 25. A block size of
  // 0 would divide by zero.
  index.blocks.resize((fileSize + blockSize - 1) / blockSize);
  for (std::size_t i = 0; i < index.blocks.size(); ++i) {
    // Eight different bytes in the first sum make a wrong byte order show, and the factor tells
    // the blocks apart.
    index.blocks[i].weak = 0x0102030405060708 * (i + 1);
    index.blocks[i].md5.fill(static_cast<unsigned char>(i));
  }
  return index;
}

// Overwrites `width` bytes with the value, lowest byte first: 6000 is 0x1770 and becomes 70 17 00
// 00. The string must already reach to at + width, as nothing is appended.
void putLe(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(BlockIndex, AGoodIndexIsReadAsItWasMade) {
  const updater::BlockIndex made = madeUp(100'000, 4096);  // 25 blocks, the last of 1696 bytes
  const std::string bytes = updater::formatBlockIndex(made);
  // The header takes 56 bytes and each block 24, 8 for the weak sum and 16 for the MD5: 656 in
  // all.
  ASSERT_EQ(bytes.size(), 56u + 24u * 25u);
  const updater::BlockIndex read =
      updater::readBlockIndex(bytes, {bytes.size(), 100'000, FILE_SHA256});
  EXPECT_EQ(read.fileSize, 100'000u);
  EXPECT_EQ(read.blockSize, 4096u);
  EXPECT_EQ(read.sha256, made.sha256);
  EXPECT_EQ(read.blocks, made.blocks);
  EXPECT_EQ(read.lengthOf(0), 4096u);
  EXPECT_EQ(read.lengthOf(24), 100'000u - 24u * 4096u);
  // Upper-case digits in the line are the same digest.
  EXPECT_NO_THROW(updater::readBlockIndex(bytes, {bytes.size(), 100'000, std::string(64, 'A')}));
}

TEST(BlockIndex, RefusesAnIndexThatDoesNotFitItsLineOrItsFormat) {
  const std::string good = updater::formatBlockIndex(madeUp(100'000, 4096));
  // The index's own SHA-256 (the blocks= field's) is the fetch's check, made before the reader
  // sees the bytes; what the reader refuses is here.
  struct Case {
    const char* what;
    // Gets copies of the good bytes and their listing, so it may alter either or both.
    std::function<void(std::string& bytes, updater::IndexListing& line)> change;
    BlockIndexFault fault;
  };
  // The offsets follow the header: format mark in bytes 0 to 7, file size at 8, block size at 16,
  // block count at 20, SHA-256 from 24 to 55. Cases meant to fail after the length check also set
  // indexSize to the new length; otherwise NotListed would hide the fault they are about. With 16
  // KiB blocks the file needs 7 blocks while the header still says 25, hence BadCount.
  const Case cases[] = {
      {"larger than listed", [](std::string& b, auto&) { b += 'x'; }, BlockIndexFault::NotListed},
      {"smaller than listed", [](std::string& b, auto&) { b.pop_back(); },
       BlockIndexFault::NotListed},
      {"ends in its header", [](std::string& b, auto& l) { b.resize(40), l.indexSize = 40; },
       BlockIndexFault::Truncated},
      {"ends in its blocks",
       [](std::string& b, auto& l) { b.resize(b.size() - 24), l.indexSize = b.size(); },
       BlockIndexFault::Truncated},
      {"empty", [](std::string& b, auto& l) { b.clear(), l.indexSize = 0; },
       BlockIndexFault::Truncated},
      {"another format", [](std::string& b, auto&) { b[7] = '2'; }, BlockIndexFault::NotAnIndex},
      {"a file of another size", [](std::string& b, auto&) { putLe(b, 8, 100'001, 8); },
       BlockIndexFault::OtherContent},
      {"a file of another SHA-256", [](std::string& b, auto&) { b[24 + 31] = 0; },
       BlockIndexFault::OtherContent},
      {"a line with another size", [](std::string&, auto& l) { l.fileSize = 99'999; },
       BlockIndexFault::OtherContent},
      {"block size 0", [](std::string& b, auto&) { putLe(b, 16, 0, 4); },
       BlockIndexFault::BadBlockSize},
      {"block size not a power of two", [](std::string& b, auto&) { putLe(b, 16, 6000, 4); },
       BlockIndexFault::BadBlockSize},
      {"block size under the smallest", [](std::string& b, auto&) { putLe(b, 16, 2048, 4); },
       BlockIndexFault::BadBlockSize},
      {"block size beyond the file", [](std::string& b, auto&) { putLe(b, 16, 131072, 4); },
       BlockIndexFault::BadBlockSize},
      {"block size beyond the largest",
       [](std::string& b, auto&) { putLe(b, 16, std::uint64_t{1} << 31, 4); },
       BlockIndexFault::BadBlockSize},
      // 16 KiB blocks with the count of 4 KiB ones: the count no longer fits the file's size.
      {"count of other blocks", [](std::string& b, auto&) { putLe(b, 16, 16384, 4); },
       BlockIndexFault::BadCount},
      {"one block too few", [](std::string& b, auto&) { putLe(b, 20, 24, 4); },
       BlockIndexFault::BadCount},
      {"one block too many", [](std::string& b, auto&) { putLe(b, 20, 26, 4); },
       BlockIndexFault::BadCount},
      {"bytes after its blocks",
       [](std::string& b, auto& l) { b += std::string(24, '\0'), l.indexSize = b.size(); },
       BlockIndexFault::TrailingBytes},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    updater::IndexListing line{good.size(), 100'000, FILE_SHA256};
    c.change(bytes, line);
    try {
      updater::readBlockIndex(bytes, line);
      // Reached only if the damaged index was accepted; the remaining cases still run.
      ADD_FAILURE() << c.what << ": read";
    } catch (const updater::BlockIndexError& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.what << ": " << e.what();
    }
  }
}

TEST(BlockIndex, BlockSizeGrowsWithTheSquareRootOfTheFile) {
  // Here the block size is the smallest power of two, from 4096 up, whose square covers the file.
  // 4096 squared is 2^24, so one byte more moves to 8192; 2^30 gives 32768, and with it 32768
  // blocks.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {1, 4096},
      {std::uint64_t{1} << 20, 4096},
      {(std::uint64_t{1} << 24) + 1, 8192},
      {std::uint64_t{1} << 30, 32768},
      {std::uint64_t{4} << 30, 65536},
      {updater::MAX_INDEXED_SIZE, 1u << 20},
  };
  for (const auto& [size, block] : cases) {
    EXPECT_EQ(updater::blockSizeFor(size), block) << size;
    // The count is rounded up as in the index, so the chosen size must also keep the number of
    // blocks within the format's limit.
    EXPECT_LE((size + block - 1) / block, updater::MAX_INDEX_BLOCKS) << size;
  }
}

TEST(BlockIndex, WeakSumRollsAByteAtATime) {
  const std::string bytes = testsupport::noise(5000, 7);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t window = 4099;  // not a multiple of the chains the sum is computed in
  // WEAK_BASE to the power of the window, not one less: rolling multiplies the old sum first,
  // which raises the leaving byte's factor by one.
  const std::uint64_t leaving = updater::weakBasePower(window);
  std::uint64_t weak = updater::weakSum(data, window);
  std::uint64_t plain = 0;
  // The plain definition, one byte at a time, against which the faster computation is held.
  // Unsigned arithmetic wraps modulo 2^64, in this loop as in the rolling below.
  for (std::size_t i = 0; i < window; ++i) plain = plain * updater::WEAK_BASE + data[i];
  EXPECT_EQ(weak, plain);
  for (std::size_t at = 1; at + window <= bytes.size(); ++at) {
    // Shifts the window by one byte: the byte before it drops out and the one at its new end comes
    // in. Each sum builds on the last, so the check below is an ASSERT; after one wrong value all
    // later ones would be wrong too.
    weak = weak * updater::WEAK_BASE - data[at - 1] * leaving + data[at - 1 + window];
    ASSERT_EQ(weak, updater::weakSum(data + at, window)) << at;
  }
}

TEST(BlocksField, IsFoundOnItsLineAndOtherwiseIgnored) {
  const std::string sha(64, 'b');
  const std::string field = updater::formatBlocksField(786'488, sha);
  EXPECT_EQ(field, ",blocks=786488:" + sha);
  // The field stands between two others, so its digest must end at the comma and not run on into
  // patch=.
  const std::string line = "a.pak,md5,size=9" + field + ",patch=x\n";
  const std::optional<updater::BlocksField> found = updater::findBlocksField(line);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, 786'488u);
  EXPECT_EQ(found->sha256, sha);
  // Refused in turn: a size of 0, upper-case digits (which readBlockIndex() does accept in its
  // listing), no colon, a field where the MD5 belongs, and a size that is too large.
  for (const std::string& bad :
       {"a.pak,md5,blocks=0:" + sha, "a.pak,md5,blocks=12:" + std::string(64, 'B'),
        "a.pak,md5,blocks=12" + sha, "a.pak,blocks=12:" + sha,
        "a.pak,md5,blocks=99999999999:" + sha}) {
    EXPECT_FALSE(updater::findBlocksField(bad)) << bad;
  }
}

// A launcher that predates the field reads a line with it as it reads the line without it.
TEST(BlocksField, LeavesTheRestOfTheLineReadAsToday) {
  const std::string bytes = "content";
  const std::string today = testsupport::fileLine("maps/a.pak", bytes);
  std::string patched = today;
  // Inserted before the last character, the line end, so that the field still belongs to this
  // line.
  patched.insert(patched.size() - 1,
                 ",patch=" + std::string(32, 'c') + ":5:" + std::string(64, 'd'));
  // Runs once with the blocks field alone and once with it after a patch field.
  for (const auto& [plain, offers] : {std::pair{today, false}, std::pair{patched, true}}) {
    std::string line = plain;
    line.insert(line.size() - 1, updater::formatBlocksField(1234, std::string(64, 'e')));
    const updater::ManifestLine before = updater::parseLine(plain);
    const updater::ManifestLine after = updater::parseLine(line);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.md5, before.md5);
    EXPECT_EQ(after.size, bytes.size());
    EXPECT_EQ(after.sha256, before.sha256);
    EXPECT_FALSE(after.problem);
    // A blocks field must not be counted as a patch, nor hide the one that is there.
    EXPECT_EQ(updater::patchFields(line).size(), updater::patchFields(plain).size());
    const updater::ListedFile listed = updater::readListedFile(line);
    EXPECT_TRUE(listed.usable());
    EXPECT_EQ(listed.size(), bytes.size());
    EXPECT_EQ(listed.sha256(), updater::readListedFile(plain).sha256());
    // True only for the line with patch=; a block index alone does not make a file offer patches.
    EXPECT_EQ(listed.offersPatches(), offers);
  }
}

}  // namespace
