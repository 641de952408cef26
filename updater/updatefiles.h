// The update pass: brings the working directory in line with the update server's manifest.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <iostream>
#include <stop_token>

#include "settings/settings.h"
#include "updater/digests/digest_ahead.h"
#include "updater/digests/digest_memory.h"
#include "updater/pass/update_error.h"
#include "updater/progress/pass_events.h"
#include "updater/transfer/downloads.h"

namespace updater {

// How the pass goes about its work, for tests and benchmarks.
struct PassOptions {
  unsigned digestWorkers = 0;  // threads that read digests ahead; 0: DigestAhead::defaultWorkers()
  DigestWindow digestWindow;   // how far they read ahead
  // Downloads under way at once, the one the pass waits for included; 1 downloads one file at a
  // time, at its step.
  unsigned transfers = 8;
  // No download is started ahead of the queue while those ahead hold this many bytes or more
  // (their listed sizes, or what arrived of an unsized one).
  std::uint64_t aheadBytes = std::uint64_t{1} << 30;
  // Read every listed file, trusting no remembered digest (the memory is written anew).
  bool verifyAll = false;
  // What the digest memory takes for the time now (see DigestMemory::setClock); empty: the
  // system's clock.
  DigestMemory::Clock clock = {};
  // What the pass's requests go over (the manifest, its signature, the files, the hand-off); empty:
  // a pullkit::Session of the pass's own.
  MakeTransfers makeTransfers = {};
};

// How a pass that returns ended.
enum class PassEnd {
  Done,       // every line was handled and "All Done!" written
  HandedOff,  // the launcher is stale: patch.bin and patch.bat are in place; end with status 1
  Stopped,    // the stop was requested: the pass ended where it was (see updatefiles)
};

// Fetches the manifest from settings.updateUrl (within the limits of `settings`) into
// "version.dat", whatever the answer's status (a "version.dat" that holds those bytes already is
// not written again), then checks every listed file against its digest,
// downloading the stale ones and verifying them again; a line that fails verification goes to
// the back of the queue, up to limits.attemptsPerName downloads of its name. What happens is told
// to `observer` as events (pass_events.h). Lines whose name is unusable (see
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
// fails. A line whose size= or sha256= cannot be read is not worked on: its file is left as it is,
// and a line on standard error names it.
//
// A stale file whose local MD5 a "patch=" field of its line names (see patch.h; the line must
// carry its size and SHA-256) is rebuilt from its local content and that patch, downloaded
// instead of the file; the rebuilt file replaces it only when it matches the line, and any
// failure of the patch downloads the whole file in the same attempt, with the same output.
//
// Signed mode (settings.signedMode()): the manifest is fetched with "version.dat.sig" and checked
// (checkManifest: a signature of a release key, the release line, the serial against the stored
// "version.dat", the expiry, size and SHA-256 on every file line) before it is stored or used;
// a refused manifest leaves "version.dat" as it was, and nothing is updated.
//
// When "brannix.exe" itself is stale, fetches the new launcher and the patch script; only when
// both answers are successes, and in signed mode both downloads match their manifest lines
// (the manifest must list "patch.bat"), are they put in place as "patch.bin" and "patch.bat"
// (both or neither), and the pass returns HandedOff at once; the lines still in
// the queue are not handled.
//
// Throws pullkit::FetchError when a fetch fails, ReleaseError (an UpdateError) when a signed
// manifest is refused, and UpdateError when a local file cannot be read to its end or written,
// or when the hand-off cannot take both files (then neither hand-off file is written), and
// DigestError when OpenSSL fails a digest; files handled before the failure stay updated, the
// one being written is left as it was.
//
// The pass is one loop over its queue (pass/scheduler.h). The digests of the listed files are read
// ahead of the queue on worker threads, and the files found stale are downloaded ahead of it, several at once over connections kept for the pass
// (see Downloads), the connections, digest workers and downloads ahead together within the
// limits' bound on open files (see OpenFiles); what the pass reports and places, and in which
// order, is as if it handled each line at its own step: a download is checked and placed only at
// its line's step, and whatever ends the pass ends the downloads ahead of it. A line that comes
// back after a failed attempt is downloaded again at its step. A download is continued after a lost
// connection, and one that did not end (the program was closed, killed, or the pass failed on
// it) is kept beside its file, tied to its manifest line, so that the next pass continues it;
// such bytes are placed only when the file's digests match its line. Kept downloads of lines
// the manifest no longer has are removed from the folders the pass writes to.
//
// Once `stop` is requested, the wait under way (a download, a digest, a patch, the hand-off)
// ends and the pass returns Stopped where it is, reporting nothing more: nothing more is placed,
// the file being updated is left as it was, and every download under way keeps what arrived as
// it does when the pass fails.
PassEnd updatefiles(const settings::Settings& settings, PassObserver& observer,
                    const PassOptions& options = {}, std::stop_token stop = {});

// The same, with the progress lines (ProgressLines) written to `out`.
PassEnd updatefiles(const settings::Settings& settings, std::ostream& out = std::cout,
                    const PassOptions& options = {}, std::stop_token stop = {});

}  // namespace updater
