/*
 * Turns the build-time settings into a Settings value, with the limits left at their defaults, and
 * derives from it the file URLs and fetch bounds that callers use.
 */
#include "settings/settings.h"

#include "conf/settings.h"

namespace settings {

Settings Settings::fromBuild() {
  Settings settings;
  settings.updateUrl = std::string(conf::build::UPDATE_URL);
  settings.releaseKeys = signing::parseKeyList(conf::build::RELEASE_KEY);
  return settings;
}

std::string Settings::remoteFile(std::string_view name) const {
  // Joined without a separator, so updateUrl must already end in "/".
  std::string url = updateUrl;
  url += name;
  return url;
}

pullkit::Bounds Settings::bounds(std::optional<std::size_t> maxBytes,
                                 std::chrono::milliseconds deadline, bool deadlineGrows) const {
  return {maxBytes, deadline, deadlineGrows, limits.transport};
}

pullkit::Bounds Settings::downloadBounds(std::optional<std::size_t> maxBytes) const {
  return bounds(maxBytes, limits.downloadDeadline, true);
}

}  // namespace settings
