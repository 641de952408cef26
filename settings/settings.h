// What the launcher runs with: built once at start-up from the build-time settings and passed
// down to the update pass, the server list and the registry window. Tests build their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pullkit/pullkit.h"
#include "settings/limits.h"
#include "signing/signing.h"

namespace settings {

struct Settings {
  std::string updateUrl;                        // the update base address, ending in "/"
  std::vector<std::string> mirrors;  // further base addresses of the same release, ending in "/"
  std::vector<signing::PublicKey> releaseKeys;  // not empty: signed releases only
  std::string website;        // the project's web site, named in the out-of-date notice
  std::string defaultServer;  // the default game server's address, listed when no list is got
  bool routeOutput = false;   // standard output and standard error shown in a window of their own
  Limits limits;

  // From the build-time settings (the generated settings/build.h). Throws signing::SigningError
  // when a release key cannot be read (the build refuses such keys already).
  static Settings fromBuild();

  // Whether the manifest and the server list are taken only with a signature of a release key.
  bool signedMode() const noexcept { return !releaseKeys.empty(); }
  // Every base address, the update base address first, then the mirrors.
  std::vector<std::string> sources() const;
  // The update base address followed by a file name.
  std::string remoteFile(std::string_view name) const;
  // The bounds of a fetch, with the transport of these limits.
  pullkit::Bounds bounds(std::optional<std::size_t> maxBytes, std::chrono::milliseconds deadline,
                         bool deadlineGrows = false) const;
  // A download: `maxBytes`, and the download deadline, growing with the body.
  pullkit::Bounds downloadBounds(std::optional<std::size_t> maxBytes = std::nullopt) const;
};

}  // namespace settings
