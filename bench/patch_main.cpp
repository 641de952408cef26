// brannix_patch_rebuild [--md5-only] OLD PATCH SIZE OUT: rebuilds OUT from the old file OLD and
// the patch PATCH, which makes SIZE bytes, as the update pass does (updater::applyPatch into a
// WholeFile with MD5 and SHA-256 of the output, then committed); the benchmark's counterpart of
// "zstd -d --long=31 --patch-from=OLD PATCH -o OUT". --md5-only asks for no SHA-256 (MD5 is
// always computed). Prints "md5 HEX", "sha256 HEX" (empty with --md5-only) and
// "peak_rss_anon_kib N": the most anonymous memory the process held while the patch was applied,
// sampled from RssAnon in /proc/self/status every 2 ms on a second thread (mapped files, the old
// one and the output, are file pages and do not count). Exits 1 when the patch does not apply,
// 2 when the files cannot be read or written.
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
#include <string_view>
#include <thread>

#include "bench/anon_peak.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "updater/pass/patch.h"

namespace {

using bench::AnonPeak;

// What kept the patch from being applied when it is no fault of the patch's; none when it is.
const char* trouble(updater::PatchFault fault) {
  switch (fault) {
    case updater::PatchFault::Unreadable:
      return "cannot read the old file or the patch";
    case updater::PatchFault::NoRoom:
    case updater::PatchFault::Unwritable:
      return "cannot write the new file";
    case updater::PatchFault::NoDecoder:
      return "zstd cannot start";
    case updater::PatchFault::NoThread:
      return "no thread for the digest";
    default:
      return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool sha256 = true;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--md5-only") {
    sha256 = false;
    first = 2;
  }
  if (argc - first != 4) {
    std::fprintf(stderr, "usage: %s [--md5-only] OLD PATCH SIZE OUT\n", argv[0]);
    return 2;
  }
  const std::string oldName = argv[first], patchName = argv[first + 1], out = argv[first + 3];
  const std::uint64_t size = std::strtoull(argv[first + 2], nullptr, 10);
  try {
    std::optional<platform::FileReader> oldReader = platform::FileReader::open(oldName);
    std::optional<platform::FileReader> patchReader = platform::FileReader::open(patchName);
    if (!oldReader || !patchReader) {
      std::fprintf(stderr, "cannot open %s\n", oldReader ? patchName.c_str() : oldName.c_str());
      return 2;
    }
    const platform::MappedFile old(*oldReader);
    platform::WholeFile file(out);
    AnonPeak peak;
    const updater::PatchResult<updater::Rebuilt> rebuilt =
        updater::applyPatch(old, *patchReader, size, sha256, file);
    const std::uint64_t peakKib = peak.stop();
    if (!rebuilt) {
      const char* why = trouble(rebuilt.fault());
      std::fprintf(stderr, "%s\n", why != nullptr ? why : "the patch does not apply");
      return why != nullptr ? 2 : 1;
    }
    file.commit();
    std::printf("md5 %s\nsha256 %s\npeak_rss_anon_kib %llu\n", rebuilt->md5.c_str(),
                rebuilt->sha256.c_str(), static_cast<unsigned long long>(peakKib));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
