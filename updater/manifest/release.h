// Signed releases: the checks a signed manifest passes before the launcher stores or uses it.
//
// A signed manifest carries the release's own data in its release line (release_line.h), and
// every file line gives "size=N" and "sha256=HEX" after its MD5 (manifest.h), which older
// launchers ignore: "name,md5,size=N,sha256=HEX".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/signing.h"
#include "updater/manifest/release_line.h"

namespace updater {

// Checks a manifest fetched in signed mode, before it is stored or used, and returns its
// release data. In order: `signature` (the text of version.dat.sig; absent when it could not be
// had) is one of `keys` over the name version.dat and the exact bytes of `manifest`
// (signing::verifySignature); the manifest has one well-formed release line; every line with a
// comma carries a well-formed size and SHA-256 (MalformedFileFields when a line has a
// ManifestLine::problem, with describeProblem() as the reason); the release has not expired at
// `now` (it expires at the instant it gives; compared in whole seconds, so any year up to 9999
// works); its serial is not lower than that of `stored`, the manifest stored before (which was
// checked the same way before it was stored; a stored manifest without a readable release line
// sets no floor), and equal to it only when the bytes are those of `stored`: a changed release
// needs a higher serial, so that two releases under one serial cannot be swapped.
// With `mostLife` (a release served by mirrors), the release must also expire, no later than
// `mostLife` after `now` (NoExpiry, ExpiresTooLate): a mirror that stops updating cannot hold a
// launcher on its release for longer.
// Throws ReleaseError naming version.dat and the reason.
ReleaseInfo checkManifest(std::string_view manifest, const std::optional<std::string>& signature,
                          const std::optional<std::string>& stored,
                          const std::vector<signing::PublicKey>& keys,
                          std::chrono::system_clock::time_point now,
                          std::optional<std::chrono::hours> mostLife = std::nullopt);

// What an operator should hear about a release's expiry before publishing it, or nothing: none
// at all, or one more than `mostLife` after `now`; launchers that have mirrors refuse either.
std::optional<std::string> lifeWarning(const ReleaseInfo& release, std::chrono::sys_seconds now,
                                       std::chrono::hours mostLife);

// How much a refusal tells of what is wrong, when several sources refused their manifests and
// one is reported: bytes that are not the release's (a bad signature) tell most, then a signed
// manifest of the wrong form, a changed release under an old serial, an expiry, a missing
// signature, and least an older release (a mirror that lags).
int refusalWeight(ReleaseProblem problem) noexcept;

}  // namespace updater
