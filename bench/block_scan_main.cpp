// brannix_block_scan INDEX SIZE SHA256 LOCAL: reads the block index INDEX of a file of SIZE bytes
// whose SHA-256 is SHA256 (as the launcher takes it from the file's line), maps the local file
// LOCAL and scans it for the index's blocks (updater::scanBlocks), as the update pass does before
// it fetches the missing ones. Prints "blocks N", "found N", "missing_bytes N", "ranges N" and
// "peak_rss_anon_kib N": the most anonymous memory the process held from reading the index to
// the end of the scan, sampled from RssAnon in /proc/self/status every 2 ms on a second thread
// (the mapped local file is file pages and does not count). Exits 1 when the index is refused or
// the scan lost its file, 2 when the files cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "bench/anon_peak.h"
#include "platform/reading.h"
#include "text/text.h"
#include "updater/blocks/block_scan.h"

namespace {

using bench::AnonPeak;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s INDEX SIZE SHA256 LOCAL\n", argv[0]);
    return 2;
  }
  const std::optional<std::uint64_t> size = text::parseDecimal(argv[2]);
  if (!size) {
    std::fprintf(stderr, "%s: SIZE is not a number\n", argv[0]);
    return 2;
  }
  try {
    AnonPeak peak;
    const std::optional<std::string> bytes =
        platform::readWholeFile(argv[1], updater::MAX_BLOCK_INDEX_BYTES);
    std::optional<platform::FileReader> local = platform::FileReader::open(argv[4]);
    if (!bytes || !local) {
      std::fprintf(stderr, "%s: cannot open the index or the local file\n", argv[0]);
      return 2;
    }
    const updater::BlockIndex index =
        updater::readBlockIndex(*bytes, {bytes->size(), *size, argv[3]});
    const platform::MappedFile mapped(*local);
    const std::optional<updater::BlockScan> scan = updater::scanBlocks(index, mapped);
    const std::uint64_t anon = peak.stop();
    if (!scan) {
      std::fprintf(stderr, "%s: the local file shrank under the scan\n", argv[0]);
      return 1;
    }
    std::size_t found = 0;
    for (const std::uint64_t at : scan->found) found += at != updater::NOT_FOUND ? 1 : 0;
    std::printf("blocks %zu\nfound %zu\nmissing_bytes %llu\nranges %zu\npeak_rss_anon_kib %llu\n",
                scan->found.size(), found, static_cast<unsigned long long>(scan->missingBytes()),
                scan->missing.size(), static_cast<unsigned long long>(anon));
    return 0;
  } catch (const updater::BlockIndexError& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
}
