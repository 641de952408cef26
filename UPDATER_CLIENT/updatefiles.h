// The update pass: brings the working directory in line with the update server's manifest.
#pragma once

#include <iosfwd>

#include "UPDATER_CLIENT/update_error.h"

namespace updater {

// Downloads one name gets in a pass, across all the lines that list it, before the pass gives up
// on it and goes on.
inline constexpr int MAX_ATTEMPTS = 3;

// Fetches the manifest (at most pullkit::limits().manifestBytes, within smallFileDeadline) into
// "version.dat", whatever the answer's status, then checks every listed file against its digest,
// downloading the stale ones and verifying them again; a line that fails verification goes to
// the back of the queue, up to MAX_ATTEMPTS downloads of its name. Progress lines go to `out`
// (std::cout by default), each flushed as it is written. Lines whose name is unusable (see
// nameProblem) or a local folder, lines without a digest field, and later lines of a name given
// up are skipped silently. An answer that does not end in a success (after redirects) leaves the
// local file as it was and counts as a failed attempt. Temporaries that killed runs left in a
// folder the pass writes to are removed.
//
// When "brannix.exe" itself is stale, fetches the new launcher and the patch script; only when
// both answers are successes are they put in place as "patch.bin" and "patch.bat", after which
// standard output is flushed and the process ends with exit status 1.
//
// Throws pullkit::FetchError when a fetch fails and UpdateError when a local file cannot be
// read to its end or written, or when an answer of the hand-off is no success (then neither
// hand-off file is written); files handled before the failure stay updated, the one being
// written is left as it was.
void updatefiles();
void updatefiles(std::ostream& out);

}  // namespace updater
