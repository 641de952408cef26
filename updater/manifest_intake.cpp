#include "updater/manifest_intake.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "names/names.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "updater/pass_stop.h"
#include "updater/release.h"
#include "updater/update_error.h"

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

// Signed mode: the manifest and its signature, checked before anything is written or used;
// `stored` gets the stored manifest. Throws ReleaseError when the manifest is refused.
std::string fetchSigned(const settings::Settings& settings, Downloads& downloads,
                        const Orders& orders, std::optional<std::string>& stored) {
  const Downloads::Id manifestId = downloads.start(orders.manifest());
  const Downloads::Id signatureId = downloads.start(orders.manifestSignature());
  Download manifest = awaitDownload(downloads, manifestId);
  Download signature = awaitDownload(downloads, signatureId);
  // The signature of another source may be of another release: the manifest's own is asked for,
  // and when that source has none, the manifest of the signature's source.
  if (manifest.source && signature.source != manifest.source) {
    Download own =
        awaitDownload(downloads, downloads.start(orders.manifestSignature(manifest.source)));
    if (own.stored || !signature.stored || !signature.source) {
      signature = std::move(own);
    } else {
      manifest = awaitDownload(downloads, downloads.start(orders.manifest(signature.source)));
    }
  }
  std::optional<std::string> signatureText;  // none when the answer was no success
  if (signature.stored) signatureText = std::move(signature.bytes);
  stored = storedManifest(settings.limits.manifestBytes);
  checkManifest(manifest.bytes, signatureText, stored, settings.releaseKeys,
                std::chrono::system_clock::now());
  return std::move(manifest.bytes);
}

}  // namespace

std::string takeInManifest(const settings::Settings& settings, Downloads& downloads,
                           const Orders& orders, const Reserve& reserve) {
  const std::string name{names::MANIFEST_FILE};
  std::optional<std::string> stored;  // signed mode reads the stored manifest whole for its checks
  std::string bytes =
      settings.signedMode()
          ? fetchSigned(settings, downloads, orders, stored)
          : std::move(awaitDownload(downloads, downloads.start(orders.manifest())).bytes);
  // The stored manifest is written only when the new one differs: most starts find the same.
  if (stored ? bytes != *stored : !holds(name, bytes)) {
    checkRoom(name, bytes.size(), reserve);
    try {
      platform::writeWholeFile(name, bytes, platform::FileKind::Data,
                               platform::Durability::Flushed);
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what());
    }
  }
  return bytes;
}

}  // namespace updater
