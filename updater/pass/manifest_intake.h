// Taking in the manifest: fetched over the pass's session, checked in signed mode against its
// signature and the stored manifest's serial, and stored as version.dat.
#pragma once

#include <string>

#include "pullkit/sources.h"
#include "settings/settings.h"
#include "updater/transfer/downloads.h"
#include "updater/transfer/requests.h"
#include "updater/transfer/reserve.h"

namespace updater {

// Fetches the manifest, whatever the server answers, and returns its bytes once it is stored as
// "version.dat" (a "version.dat" that holds those bytes already is not written again). Signed
// mode (settings.signedMode()) fetches "version.dat.sig" with it and checks both (checkManifest)
// before anything is stored or used; a refused manifest leaves "version.dat" as it was.
// With mirrors (`sources`, those of `downloads`): an error status or an HTML page is taken only
// when every source gave one or failed (those that failed asked once more first); in signed mode a
// refused manifest is its source's failure, asked of the next, and a release must expire within
// limits.mirroredReleaseLife. Throws pullkit::FetchError when a fetch fails, ReleaseError when a
// signed manifest is refused (by every source), UpdateError when "version.dat" cannot be written or
// the reserve would be crossed.
std::string takeInManifest(const settings::Settings& settings, Downloads& downloads,
                           const Requests& requests, const Reserve& reserve,
                           pullkit::Sources* sources = nullptr);

}  // namespace updater
