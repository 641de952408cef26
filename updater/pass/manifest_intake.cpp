#include "updater/pass/manifest_intake.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "names/names.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/sources.h"
#include "updater/manifest/release.h"
#include "updater/pass/file_update.h"
#include "updater/pass/update_error.h"

namespace updater {

namespace {

// Whether the regular file `name` holds exactly `bytes`; read in pieces, never whole.
bool holds(const std::string& name, std::string_view bytes) {
  std::optional<platform::FileReader> file = platform::FileReader::open(name);
  if (!file || file->stamp().size != bytes.size()) return false;
  std::array<char, 64 * 1024> piece;
  try {
    while (const std::size_t got = file->read(piece.data(), piece.size())) {
      if (got > bytes.size() || std::memcmp(piece.data(), bytes.data(), got) != 0) return false;
      bytes.remove_prefix(got);
    }
  } catch (const platform::ReadError&) {
    return false;
  }
  return bytes.empty();
}

// The stored manifest, read whole within its bound; none when it cannot be read (missing, too
// large, no regular file): it then sets no floor, and the fresh one replaces it.
std::optional<std::string> storedManifest(std::size_t maxBytes) {
  try {
    return platform::readWholeFile(std::string(names::MANIFEST_FILE), maxBytes);
  } catch (const platform::ReadError&) {
    return std::nullopt;
  }
}

// The manifest and, in signed mode, its signature from one source.
struct Offer {
  Download manifest;
  std::optional<std::string> signature;  // none when it could not be had
};

// `request`, kept from the sources in `away` (those that refused the manifest before, say); only a
// fit answer is taken while another source is left.
Request awayFrom(Request request, const std::vector<std::size_t>& away) {
  request.bounds.notFrom = away;
  request.bounds.fitAnswersOnly = true;
  return request;
}

// The manifest and, `withSignature`, its signature from one of the sources not in `away`.
Offer fetchOffer(Downloads& downloads, const Requests& requests,
                 const std::vector<std::size_t>& away, bool withSignature) {
  const Downloads::Id manifestId = downloads.start(awayFrom(requests.manifest(), away));
  if (!withSignature) return {awaitDownload(downloads, manifestId), std::nullopt};
  const Downloads::Id signatureId = downloads.start(awayFrom(requests.manifestSignature(), away));
  Download manifest = awaitDownload(downloads, manifestId);
  Download signature = awaitDownload(downloads, signatureId);
  // The signature of another source may be of another release: the manifest's own is asked for,
  // and when that source has none, the manifest of the signature's source.
  if (manifest.source && signature.source != manifest.source) {
    Download own = awaitDownload(
        downloads, downloads.start(awayFrom(requests.manifestSignature(manifest.source), away)));
    if (own.outcome != Download::Outcome::Refused ||
        signature.outcome == Download::Outcome::Refused || !signature.source) {
      signature = std::move(own);
    } else {
      manifest = awaitDownload(
          downloads, downloads.start(awayFrom(requests.manifest(signature.source), away)));
    }
  }
  Offer offer{std::move(manifest), std::nullopt};
  // A signature past its bound is held as far as it fitted: it is refused as malformed.
  if (signature.outcome != Download::Outcome::Refused) offer.signature = std::move(signature.bytes);
  return offer;
}

// The source (by number) of `sources` that a fetch of the manifest or its signature ran past its
// deadline on, while another is left besides those in `away`: it crawls, never silent long
// enough to count as gone, and the others each get a deadline of their own. None for any other
// failure.
std::optional<std::size_t> lateSource(const pullkit::FetchError& error,
                                      const pullkit::Sources* sources,
                                      const std::vector<std::size_t>& away) {
  if (!sources || error.failure() != pullkit::FetchFailure::TimedOut) return std::nullopt;
  const auto under = sources->split(error.where());
  if (!under || std::find(away.begin(), away.end(), under->first) != away.end() ||
      away.size() + 1 >= sources->size()) {
    return std::nullopt;
  }
  return under->first;
}

// fetchOffer() under `sources` (none: a single source), where an answer that is no fit one (an
// error status or a page, Download::unfit) is taken only when no source left gives more: its
// source is left out and the others are asked again (one that was only slow may serve now), and
// when none of them serves a fit one, the first such answer is taken. A source the fetch ran past
// its deadline on is left out likewise (lateSource).
// Throws pullkit::FetchError when every source asked failed.
Offer fetchFitOffer(Downloads& downloads, const Requests& requests, std::vector<std::size_t> away,
                    pullkit::Sources* sources, bool withSignature) {
  std::optional<Offer> unfit;
  for (;;) {
    Offer offer;
    try {
      offer = fetchOffer(downloads, requests, away, withSignature);
    } catch (const pullkit::FetchError& error) {
      if (const std::optional<std::size_t> late = lateSource(error, sources, away)) {
        sources->failed(*late);
        away.push_back(*late);
        continue;
      }
      if (!unfit) throw;
      return std::move(*unfit);  // the sources left failed again
    }
    const std::optional<std::size_t> source = offer.manifest.source;
    if (!offer.manifest.unfit || !source || !sources) return offer;
    sources->failed(*source);  // its files are asked of the others first
    if (!unfit) unfit = std::move(offer);
    away.push_back(*source);
    if (away.size() >= sources->size()) return std::move(*unfit);
  }
}

// Signed mode: the manifest and its signature, checked before anything is written or used;
// `stored` gets the stored manifest. With mirrors, a manifest refused by its checks is that
// source's failure: it is asked of the sources that have not refused it (those that failed
// included, last, so that one that was only slow gets another turn), until one is taken or every
// source refused or failed; then the refusal that tells most is thrown. An error status or an
// HTML page counts as a refusal only when every source gave one or failed.
// Throws ReleaseError when the manifest is refused, pullkit::FetchError when no source had one.
std::string fetchSigned(const settings::Settings& settings, Downloads& downloads,
                        const Requests& requests, pullkit::Sources* sources,
                        std::optional<std::string>& stored) {
  stored = storedManifest(settings.limits.manifestBytes);
  const bool mirrored = sources && sources->size() > 1;
  const std::optional<std::chrono::hours> mostLife =
      mirrored ? std::optional(settings.limits.mirroredReleaseLife) : std::nullopt;
  pullkit::Refusals refusals;
  for (;;) {
    Offer offer;
    try {
      offer = fetchFitOffer(downloads, requests, refusals.sources(), sources, true);
    } catch (const pullkit::FetchError&) {
      refusals.rethrowMostTelling();  // the sources left failed: the others' refusal is the report
      throw;
    }
    // The sources left gave no more than an error status or a page: the refusal is the report.
    if (offer.manifest.unfit) refusals.rethrowMostTelling();
    try {
      checkManifest(offer.manifest.bytes, offer.signature, stored, settings.releaseKeys,
                    std::chrono::system_clock::now(), mostLife);
      return std::move(offer.manifest.bytes);
    } catch (const ReleaseError& refusal) {
      const std::optional<std::size_t> source = offer.manifest.source;
      if (!mirrored || !source || offer.manifest.unfit) throw;
      refusals.add(*source, std::current_exception(), refusalWeight(refusal.problem()));
      sources->failed(*source);  // its files are asked of the others first
      if (refusals.sources().size() == sources->size()) refusals.rethrowMostTelling();
    }
  }
}

}  // namespace

std::string takeInManifest(const settings::Settings& settings, Downloads& downloads,
                           const Requests& requests, const Reserve& reserve,
                           pullkit::Sources* sources) {
  const std::string name{names::MANIFEST_FILE};
  std::optional<std::string> stored;  // signed mode reads the stored manifest whole for its checks
  std::string bytes =
      settings.signedMode()
          ? fetchSigned(settings, downloads, requests, sources, stored)
          : std::move(fetchFitOffer(downloads, requests, {}, sources, false).manifest.bytes);
  // The stored manifest is written only when the new one differs: most starts find the same.
  if (stored ? bytes != *stored : !holds(name, bytes)) {
    checkRoom(name, bytes.size(), reserve);
    asUpdateError([&] {
      platform::writeWholeFile(name, bytes, platform::FileKind::Data,
                               platform::Durability::Flushed);
    });
  }
  return bytes;
}

}  // namespace updater
