// Taking in the manifest: fetched over the pass's session, checked in signed mode against its
// signature and the stored manifest's serial, and stored as version.dat.
#pragma once

#include <string>

#include "settings/settings.h"
#include "updater/downloads.h"
#include "updater/orders.h"
#include "updater/reserve.h"

namespace updater {

// Fetches the manifest, whatever the server answers, and returns its bytes once it is stored as
// "version.dat" (a "version.dat" that holds those bytes already is not written again). Signed
// mode (settings.signedMode()) fetches "version.dat.sig" with it and checks both (checkManifest)
// before anything is stored or used; a refused manifest leaves "version.dat" as it was.
// Throws pullkit::FetchError when a fetch fails, ReleaseError when a signed manifest is refused,
// UpdateError when "version.dat" cannot be written or the reserve would be crossed.
std::string takeInManifest(const settings::Settings& settings, Downloads& downloads,
                           const Orders& orders, const Reserve& reserve);

}  // namespace updater
