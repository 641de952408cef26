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

#include "platform/reading.h"
#include "text/text.h"
#include "updater/blocks/block_scan.h"

namespace {

// RssAnon of this process in KiB, read without allocating; 0 when it cannot be read.
std::uint64_t rssAnonKib() {
  char text[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "RssAnon:");
  return at ? std::strtoull(at + std::strlen("RssAnon:"), nullptr, 10) : 0;
}

// The largest rssAnonKib() from its construction until stop(), sampled every 2 ms.
class AnonPeak {
 public:
  AnonPeak() : m_peak(rssAnonKib()), m_sampler([this](std::stop_token stop) { sample(stop); }) {}
  std::uint64_t stop() {
    m_sampler.request_stop();
    if (m_sampler.joinable()) m_sampler.join();
    note(rssAnonKib());
    return m_peak.load();
  }

 private:
  void sample(std::stop_token stop) {
    while (!stop.stop_requested()) {
      note(rssAnonKib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void note(std::uint64_t kib) {
    std::uint64_t seen = m_peak.load();
    while (kib > seen && !m_peak.compare_exchange_weak(seen, kib)) {
    }
  }
  std::atomic<std::uint64_t> m_peak;
  std::jthread m_sampler;
};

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
