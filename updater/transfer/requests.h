// What the pass asks of the update server: one request per download, built in one place from the
// settings and the line it is for; and the downloads a pass keeps beside their files for a later
// start, tied to their manifest lines (see tagOf()), with the sweep of what killed runs left
// behind.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "settings/settings.h"
#include "updater/manifest/listed_file.h"
#include "updater/transfer/downloads.h"

namespace updater {

// How files of the game directory are written: the game client and the new launcher as programs.
platform::FileKind kindOf(std::string_view name);

// What ties a kept download to the manifest line it is for: letters and digits, the same for the
// same line (white space at its ends aside) from one start to the next.
std::string tagOf(std::string_view line);

class Requests {
 public:
  Requests(const settings::Settings& settings, const Reserve& reserve)
      : m_settings(settings), m_reserve(reserve) {}

  // The manifest, whatever the server answers, held in memory within its bound. With `source`,
  // only from that source (Settings::sources(), by number).
  Request manifest(std::optional<std::size_t> source = std::nullopt) const;
  // The signature of the manifest, held in memory: a success only, cut one byte past its bound.
  // With `source`, only from that source (Settings::sources(), by number).
  Request manifestSignature(std::optional<std::size_t> source = std::nullopt) const;
  // A listed file, into the kept temporary of its line; `failedFrom`: the sources (by number)
  // whose bytes of it failed the line's check, the latest last: they are asked last.
  Request file(const ListedFile& listed, const std::vector<std::size_t>& failedFrom = {}) const;
  // The patch `patch` of a listed file.
  Request patch(const ListedFile& listed, const PatchField& patch) const;
  // A hand-off file: `remote` on the server into `local`; `listed` is its manifest line, when
  // the download must match one.
  Request handOff(std::string_view remote, std::string_view local, const ListedFile* listed) const;

 private:
  std::string remote(std::string_view name, std::optional<std::size_t> source) const;
  pullkit::Bounds downloadBounds(bool checkedWhole,
                                 std::optional<std::size_t> maxBytes = std::nullopt) const;
  const settings::Settings& m_settings;
  const Reserve m_reserve;
};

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
