/*
 * Sweeps a folder's leftovers, telling the platform's sweep which tags still belong to a manifest
 * line.
 */
#include "updater/transfer/kept_downloads.h"

#include "platform/files.h"
#include "updater/transfer/requests.h"
#include "updater/pass/file_state.h"

namespace updater {

void KeptDownloads::sweepFolderOf(const std::string& name) {
  const std::string folder = platform::folderOf(name);
  if (!m_swept.insert(folder).second) return;
  platform::sweepLeftovers(
      folder, [this](std::string_view tag) { return tags().contains(std::string(tag)); });
}

const std::unordered_set<std::string>& KeptDownloads::tags() {
  if (!m_tags) {
    // Set before the lines are read, so an empty manifest also counts as worked out.
    m_tags.emplace();
    m_queue.forEachLine([this](std::string_view line) { m_tags->insert(tagOf(line)); });
  }
  return *m_tags;
}

}  // namespace updater
