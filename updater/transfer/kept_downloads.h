// The downloads a pass keeps beside their files for a later start, tied to their manifest lines
// (see tagOf()), and the sweep of what killed runs left behind.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "updater/manifest/listed_file.h"

namespace updater {

class KeptDownloads {
 public:
  explicit KeptDownloads(const FileQueue& queue) : m_queue(queue) {}

  // Removes what killed runs left in the folder `name` is written to, and kept downloads of lines
  // the manifest no longer has, once per folder and pass.
  void sweepFolderOf(const std::string& name);

 private:
  // The tags of every line of the manifest, worked out the first time they are asked for.
  const std::unordered_set<std::string>& tags();

  const FileQueue& m_queue;
  std::optional<std::unordered_set<std::string>> m_tags;
  std::set<std::string> m_swept;  // folders swept in this pass
};

}  // namespace updater
