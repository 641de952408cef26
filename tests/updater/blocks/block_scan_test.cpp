/*
 * Checks which blocks of an indexed file a scan finds in local bytes that were changed, shifted or
 * cut, and which byte ranges it reports missing. The scanning tests index a file of fixed-seed
 * noise, scan a variant of it, compare the missing ranges with those worked out by hand, and pass
 * the found offsets to expectFoundRight, which compares the bytes themselves. Further checks cover
 * the index's round trip through its stored form, a memory-mapped file and a scan told to stop.
 */
#include "updater/blocks/block_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/reading.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using updater::ByteRange;
using updater::NOT_FOUND;

// The offsets and ranges expected below hold only while makeBlockIndex picks this block size for
// files of these lengths.
constexpr std::uint32_t B = 4096;
// 300 whole blocks and a last one of 777 bytes.
const std::string NEW = testsupport::noise(300 * B + 777, 11);

const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

updater::BlockIndex indexOf(const std::string& file) {
  return updater::makeBlockIndex(bytesOf(file), file.size(), testsupport::sha256Of(file));
}

updater::BlockScan scanOf(const updater::BlockIndex& index, const std::string& local) {
  std::optional<updater::BlockScan> scan = updater::scanBlocks(index, bytesOf(local), local.size());
  EXPECT_TRUE(scan);
  // EXPECT_TRUE lets the test go on after a failure, so an empty scan stands in rather than an
  // empty optional being dereferenced.
  return scan ? *scan : updater::BlockScan{};
}

// Every block found lies in `local` with the bytes it has in `file`.
void expectFoundRight(const std::string& file, const updater::BlockIndex& index,
                      const updater::BlockScan& scan, const std::string& local) {
  ASSERT_EQ(scan.found.size(), index.blocks.size());
  for (std::size_t i = 0; i < scan.found.size(); ++i) {
    // A block not found is no failure here; the callers compare the missing ranges for that.
    if (scan.found[i] == NOT_FOUND) continue;
    const std::uint32_t length = index.lengthOf(i);
    ASSERT_LE(scan.found[i] + length, local.size()) << i;
    EXPECT_EQ(local.compare(scan.found[i], length, file, std::uint64_t{B} * i, length), 0) << i;
  }
}

TEST(BlockScan, MadeIndexIsReadBackAsItWasMade) {
  const updater::BlockIndex made = indexOf(NEW);
  EXPECT_EQ(made.blockSize, updater::blockSizeFor(NEW.size()));
  ASSERT_EQ(made.blocks.size(), 301u);
  const std::string bytes = updater::formatBlockIndex(made);
  const updater::BlockIndex read =
      updater::readBlockIndex(bytes, {bytes.size(), NEW.size(), testsupport::sha256Of(NEW)});
  EXPECT_EQ(read.blocks, made.blocks);
}

// What a player may hold of the file, and what the scan finds in it.
TEST(BlockScan, FindsTheBlocksThePlayerHoldsAtAnyOffset) {
  std::string changed = NEW;
  changed[3 * B + 5] ^= 1;                                     // block 3
  // Overwrites the last 96 bytes of block 10 and the first 104 of block 11. Both blocks are lost,
  // and as they are neighbours the scan is to report them as one range of 2 * B.
  changed.replace(10 * B + 4000, 200, std::string(200, 'z'));  // the end of 10, the start of 11
  std::string inserted = NEW;
  // Only block 0 is broken; the blocks after it keep their bytes 1024 further on, so block 5 is
  // expected at 20480 + 1024 = 21504, which is not a multiple of B.
  inserted.insert(100, testsupport::noise(1024, 12));  // inside block 0
  // Block 0 is left out and 3333 other bytes come first, so block 5 starts at 3333 + 4 * 4096 =
  // 19717. The four bytes added keep the short last block from ending where the local file ends.
  const std::string shifted = testsupport::noise(3333, 13) + NEW.substr(B) + "tail";
  struct Case {
    const char* holds;
    std::string local;
    std::vector<ByteRange> missing;
    std::optional<std::uint64_t> block5At;  // where block 5 is found
  };
  // Where the short last block starts, 1228800. A local file of just its 777 bytes leaves the 300
  // whole blocks before it missing as a single range.
  const std::uint64_t tail = 300 * B;
  const Case cases[] = {
      {"the same file", NEW, {}, 5 * B},
      {"blocks changed", changed, {{3 * B, B}, {10 * B, 2 * B}}, 5 * B},
      {"1 KiB inserted near the start", inserted, {{0, B}}, 5 * B + 1024},
      // The last block after the block before it, though not at the end.
      {"the file moved and followed by more", shifted, {{0, B}}, 5 * B + 3333 - B},
      {"an empty file", "", {{0, NEW.size()}}, std::nullopt},
      {"another file entirely",
       testsupport::noise(NEW.size(), 14),
       {{0, NEW.size()}},
       std::nullopt},
      {"less than a block: the last block alone", NEW.substr(tail), {{0, tail}}, std::nullopt},
  };
  const updater::BlockIndex index = indexOf(NEW);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holds);
    const updater::BlockScan scan = scanOf(index, c.local);
    EXPECT_EQ(scan.missing, c.missing);
    std::uint64_t missing = 0;
    for (const ByteRange& range : c.missing) missing += range.length;
    EXPECT_EQ(scan.missingBytes(), missing);
    expectFoundRight(NEW, index, scan, c.local);
    // Turns the NOT_FOUND marker into an empty optional, so that cases without block 5 compare
    // equal to std::nullopt.
    EXPECT_EQ(scan.found[5] == NOT_FOUND ? std::nullopt : std::optional(scan.found[5]), c.block5At);
  }
}

TEST(BlockScan, BlocksWithTheSameBytesAreFoundTogether) {
  // Runs of zeros: blocks 1, 2 and 4 are the same bytes, which the local file holds once.
  const std::string zeros(B, '\0');
  const std::string file = testsupport::noise(B, 21) + zeros + zeros + testsupport::noise(B, 22) +
                           zeros + testsupport::noise(B, 23);
  // The zeros start at 2048, half a block in, and the bytes of block 3 follow at 2048 + 4096 =
  // 6144. Blocks 0 and 5 have no copy here, so they are the two ranges missing.
  const std::string local = testsupport::noise(B / 2, 24) + zeros + testsupport::noise(B, 22);
  const updater::BlockIndex index = indexOf(file);
  const updater::BlockScan scan = scanOf(index, local);
  expectFoundRight(file, index, scan, local);
  EXPECT_EQ(scan.found[1], B / 2);
  EXPECT_EQ(scan.found[2], B / 2);
  EXPECT_EQ(scan.found[4], B / 2);
  EXPECT_EQ(scan.found[3], B / 2 + B);
  EXPECT_EQ(scan.missing, (std::vector<ByteRange>{{0, B}, {5 * B, B}}));
}

class BlockScanFile : public testsupport::InTempDir {};

TEST_F(BlockScanFile, ScansAMappedFileAndStopsWhenAsked) {
  std::string inserted = NEW;
  // Splits block 50 after its seventh byte, so no whole copy of it is left. The blocks behind it
  // move by the 15 bytes inserted and are still to be found: block 51 at 208896 + 15 = 208911.
  inserted.insert(50 * B + 7, "some bytes more");
  testsupport::writeFile("local.bin", inserted);
  std::optional<platform::FileReader> reader = platform::FileReader::open("local.bin");
  ASSERT_TRUE(reader);
  const platform::MappedFile mapped(*reader);
  const updater::BlockIndex index = indexOf(NEW);
  const std::optional<updater::BlockScan> scan = updater::scanBlocks(index, mapped);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->missing, (std::vector<ByteRange>{{50 * B, B}}));
  expectFoundRight(NEW, index, *scan, inserted);

  std::stop_source stop;
  // The stop is requested before the scan starts, so the test needs no second thread and no timing
  // to see the scan return nothing.
  stop.request_stop();
  const std::string large = testsupport::noise(std::size_t{12} << 20, 31);
  EXPECT_FALSE(updater::scanBlocks(index, bytesOf(large), large.size(), stop.get_token()));
}

}  // namespace
