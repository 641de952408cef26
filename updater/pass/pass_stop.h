// How the pass ends at its stop: every wait gives up once the stop is requested and says so, and
// the unit that waited throws PassStopped up to updatefiles(), which ends the pass with
// PassEnd::Stopped. Nothing below the pass (the transfers, the digests, the patches) throws it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "updater/transfer/downloads.h"

namespace updater {

struct PassStopped {};

// The download `id` once it has ended. Throws PassStopped when the stop came first, and what
// Downloads::finish throws.
Download awaitDownload(Downloads& downloads, Downloads::Id id,
                       const std::function<void()>& meanwhile = {});

// md5sum(name), given up at the stop. Throws PassStopped then, and what md5sum throws.
std::string md5Until(const std::string& name, const std::stop_token& stop);

}  // namespace updater
