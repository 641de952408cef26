// The update pass: brings the working directory in line with the update server's manifest.
#pragma once

#include <iosfwd>

#include "UPDATER_CLIENT/digest_ahead.h"
#include "UPDATER_CLIENT/update_error.h"

namespace updater {

// Download attempts one manifest line gets before the pass gives up on it and goes on.
inline constexpr int MAX_ATTEMPTS = 3;

// Fetches the manifest into "version.dat", then checks every listed file against its digest,
// downloading the stale ones and verifying them again; a line that fails verification goes to
// the back of the queue, up to MAX_ATTEMPTS downloads. Progress lines go to `out`
// (std::cout by default), each flushed as it is written. Lines with absolute or ".." names,
// and lines without a digest field, are skipped silently. An error answer for a listed file
// leaves the local file as it was and counts as a failed attempt.
//
// When "brannix.exe" itself is stale, fetches the new launcher into "patch.bin" and the patch
// script into "patch.bat", flushes standard output and ends the process with exit status 1.
//
// Throws pullkit::FetchError when a fetch fails and UpdateError when a local file cannot be
// read to its end or written; files handled before the failure stay updated, the one being
// written is left as it was.
//
// The digests of the listed files are read ahead of the queue on worker threads; everything the
// pass writes and requests, and in which order, is as if it read each file at its own step.
void updatefiles();
void updatefiles(std::ostream& out);

// How the pass goes about its work, for tests and benchmarks.
struct PassOptions {
  unsigned digestWorkers = 0;  // threads that read digests ahead; 0: DigestAhead::defaultWorkers()
  DigestWindow digestWindow;   // how far they read ahead
};
void updatefiles(std::ostream& out, const PassOptions& options);

}  // namespace updater
