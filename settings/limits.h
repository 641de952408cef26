// Every bound the launcher keeps on what the update server sends and on the game directory, in
// one table; docs/protocol.md, "What the launcher accepts from the update server", lists them for
// operators. The defaults are the launcher's; tests shorten them in their own settings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/open_files.h"
#include "pullkit/pullkit.h"

namespace settings {

// The most files the pass holds open at once, however many the system allows.
inline constexpr std::size_t MOST_OPEN_FILES = 1024;

// What the pass may hold open of `left` more files the system allows (none: no such limit): all
// but a margin for those opened only for a moment (a name lookup, the trusted certificates, the
// digest memory, the server list's fetch) and for the toolkit's own.
constexpr std::size_t openFilesFor(std::optional<std::size_t> left) noexcept {
  if (!left) return MOST_OPEN_FILES;
  const std::size_t margin = 16 + *left / 8;
  return std::min(MOST_OPEN_FILES, *left > margin ? *left - margin : 0);
}

struct Limits {
  // Connecting (name lookup included), the rate floor, headers and trailers of one fetch,
  // redirects, tries of a request whose connection failed before its answer, what fetch() holds
  // in memory, the trusted certificates.
  pullkit::Transport transport;

  std::size_t manifestBytes = std::size_t{32} << 20;        // version.dat
  std::size_t handOffBytes = std::size_t{512} << 20;        // patch.bin and patch.bat, each
  std::uint64_t unsizedFileBytes = std::uint64_t{4} << 30;  // a listed file without size=
  std::size_t serverListBytes = std::size_t{4} << 20;       // servers.dat, either list file read
  std::size_t serverListEntries = 10'000;                   // lines of either list file
  std::size_t signatureBytes = 4096;  // version.dat.sig, servers.dat.sig; longer is malformed
  // The digest memory (brannix-digests.dat): a longer one is not read, and what would make it
  // longer is not written.
  std::size_t digestMemoryBytes = std::size_t{64} << 20;
  std::size_t reportBytes = 8192;  // the end of a report file shown by "brannix.exe --report"
  int attemptsPerName = 3;  // downloads of one name in a pass, across all the lines listing it
  // Signed releases with mirrors: the latest a manifest may expire, from now. A mirror that stops
  // updating (frozen, or held back by someone) keeps serving its last release; without an expiry
  // soon enough a launcher that reaches only that mirror would take it for ever.
  std::chrono::hours mirroredReleaseLife{24 * 60};
  // Files and connections the pass holds open at once: the temporaries of its downloads, the
  // files its digest workers read, its connections. Taken from what the system's limit on open
  // files leaves when the limits are made (after the entry raised it), so that the pass waits
  // for room rather than failing to open.
  std::size_t openFiles = openFilesFor(platform::openFilesLeft());

  // servers.dat and the signature files: the whole fetch. (The window waits for the list.)
  std::chrono::milliseconds smallFileDeadline{60'000};
  // Every other download (version.dat, listed files, the hand-off): this, and one second more
  // for every transport.minRate bytes of body received (pullkit::Bounds::deadlineGrows).
  std::chrono::milliseconds downloadDeadline{60'000};

  // Free space every download leaves on the game's file system: diskReserveBytes or
  // diskReservePercent of the file system's size, whichever is smaller.
  std::uint64_t diskReserveBytes = std::uint64_t{1} << 30;
  unsigned diskReservePercent = 5;
};

}  // namespace settings
