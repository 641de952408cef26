// The update pass: brings the working directory in line with the update server's manifest.
#pragma once

#include <iosfwd>
#include <iostream>

#include "settings/settings.h"
#include "updater/digest_ahead.h"
#include "updater/update_error.h"

namespace updater {

// How the pass goes about its work, for tests and benchmarks.
struct PassOptions {
  unsigned digestWorkers = 0;  // threads that read digests ahead; 0: DigestAhead::defaultWorkers()
  DigestWindow digestWindow;   // how far they read ahead
};

// How a pass that returns ended.
enum class PassEnd {
  Done,       // every line was handled and "All Done!" written
  HandedOff,  // the launcher is stale: patch.bin and patch.bat are in place; end with status 1
};

// Fetches the manifest from settings.updateUrl (within the limits of `settings`) into
// "version.dat", whatever the answer's status, then checks every listed file against its digest,
// downloading the stale ones and verifying them again; a line that fails verification goes to
// the back of the queue, up to limits.attemptsPerName downloads of its name. Progress lines go to
// `out` (std::cout by default), each flushed as it is written. Lines whose name is unusable (see
// nameProblem) or a local folder, lines without a digest field, and later lines of a name given
// up are skipped silently. An answer that does not end in a success (after redirects) leaves the
// local file as it was and counts as a failed attempt. Temporaries that killed runs left in a
// folder the pass writes to are removed. Every download has the growing download deadline and
// leaves the free-space reserve of the limits; a listed file without a size is cut off past
// limits.unsizedFileBytes (a failed attempt).
//
// A line that carries "size=N" and "sha256=HEX" after its digest (see manifest.h): a local file
// of another size is stale without being read; a download longer than N bytes is cut off one
// byte past it and counts as a failed attempt; the download replaces the file only when its
// size, MD5 and SHA-256 all match the line, otherwise the local file is kept and the attempt
// fails. Malformed fields count as absent.
//
// Signed mode (settings.signedMode()): the manifest is fetched with "version.dat.sig" and checked
// (checkManifest: a signature of a release key, the release line, the serial against the stored
// "version.dat", the expiry, size and SHA-256 on every file line) before it is stored or used;
// a refused manifest leaves "version.dat" as it was, and nothing is updated.
//
// When "brannix.exe" itself is stale, fetches the new launcher and the patch script; only when
// both answers are successes, and in signed mode both downloads match their manifest lines
// (the manifest must list "patch.bat"), are they put in place as "patch.bin" and "patch.bat"
// (both or neither), and the pass returns HandedOff at once, `out` flushed; the lines still in
// the queue are not handled.
//
// Throws pullkit::FetchError when a fetch fails, ReleaseError (an UpdateError) when a signed
// manifest is refused, and UpdateError when a local file cannot be read to its end or written,
// or when the hand-off cannot take both files (then neither hand-off file is written), and
// DigestError when OpenSSL fails a digest; files handled before the failure stay updated, the
// one being written is left as it was.
//
// The digests of the listed files are read ahead of the queue on worker threads; everything the
// pass writes and requests, and in which order, is as if it read each file at its own step.
PassEnd updatefiles(const settings::Settings& settings, std::ostream& out = std::cout,
                    const PassOptions& options = {});

}  // namespace updater
