/*
 * Fills a Settings from the build-time constants and derives addresses and fetch bounds from its
 * fields. fromBuild sets the fields; the other methods only read them and return fresh values. A
 * later change to a field therefore shows in the next call.
 */
#include "settings/settings.h"

#include <algorithm>

#include "settings/build.h"

namespace settings {

Settings Settings::fromBuild() {
  Settings settings;
  settings.updateUrl = std::string(build::UPDATE_URL);
  // Empty lines give no mirror: "a", an empty line and "b" make two.
  for (std::string_view rest = build::MIRRORS; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (end > 0) settings.mirrors.emplace_back(rest.substr(0, end));
    // The last line may lack a line feed, and removing past the end would be undefined.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  settings.releaseKeys = signing::parseKeyList(build::RELEASE_KEY);
  settings.website = std::string(build::WEBSITE);
  settings.defaultServer = std::string(build::DEFAULT_SERVER);
  settings.routeOutput = build::ROUTE_OUTPUT;
  return settings;
}

std::vector<std::string> Settings::sources() const {
  std::vector<std::string> all{updateUrl};
  all.insert(all.end(), mirrors.begin(), mirrors.end());
  return all;
}

std::string Settings::remoteFile(std::string_view name) const {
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
