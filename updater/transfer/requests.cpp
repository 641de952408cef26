#include "updater/transfer/requests.h"

#include "names/names.h"
#include "platform/files.h"
#include "text/text.h"
#include "updater/digests/digest.h"
#include "updater/manifest/manifest.h"

namespace updater {

platform::FileKind kindOf(std::string_view name) {
  return name == names::CLIENT_FILE || name == names::PATCH_BIN_FILE ? platform::FileKind::Program
                                                                     : platform::FileKind::Data;
}

std::string tagOf(std::string_view line) {
  const std::string_view text = text::stripWhiteSpace(line);
  Sha256 digest;
  digest.update(text.data(), text.size());
  return digest.finish().substr(0, 32);
}

// `name` on the server: from `source` alone when one is given, else from any.
std::string Requests::remote(std::string_view name, std::optional<std::size_t> source) const {
  return source ? m_settings.sources().at(*source) + std::string(name)
                : m_settings.remoteFile(name);
}

Request Requests::manifest(std::optional<std::size_t> source) const {
  Request request;
  request.url = remote(names::MANIFEST_FILE, source);
  request.target = names::MANIFEST_FILE;
  request.store = Store::AnyAnswer;
  request.bounds = m_settings.downloadBounds(m_settings.limits.manifestBytes);
  request.bounds.otherSources = !source;
  // Fetched whole from one source: one that crawls in the middle of it is left for the next.
  request.bounds.startOverElsewhere = true;
  request.inMemory = true;
  return request;
}

Request Requests::manifestSignature(std::optional<std::size_t> source) const {
  Request request;
  request.target = std::string(names::MANIFEST_FILE) + std::string(names::SIGNATURE_SUFFIX);
  request.url = remote(request.target, source);
  request.bounds = m_settings.bounds(std::nullopt, m_settings.limits.smallFileDeadline);
  request.bounds.otherSources = !source;
  request.expected.mostBytes = m_settings.limits.signatureBytes;
  request.inMemory = true;
  return request;
}

// Download bounds; a download whose whole is checked by its line's digests may continue on
// another source where it stopped.
pullkit::Bounds Requests::downloadBounds(bool checkedWhole,
                                         std::optional<std::size_t> maxBytes) const {
  pullkit::Bounds bounds = m_settings.downloadBounds(maxBytes);
  bounds.continueElsewhere = checkedWhole;
  return bounds;
}

Request Requests::file(const ListedFile& listed, const std::vector<std::size_t>& failedFrom) const {
  const std::string name{listed.name()};
  // Once the bytes of the file failed its check, only a SHA-256 and the size tell a wrong piece
  // of a source from a right one: without them it comes whole from one source.
  pullkit::Bounds bounds = downloadBounds(failedFrom.empty() || (listed.size() && listed.sha256()));
  bounds.lastSources = failedFrom;
  return {
      .url = m_settings.remoteFile(encodeForUrl(name)),
      .target = name,
      .kind = kindOf(name),
      .bounds = bounds,
      .expected = {listed.size(), listed.sha256().has_value(), m_settings.limits.unsizedFileBytes},
      .reserve = m_reserve,
      .tag = tagOf(listed.line()),
      .inMemory = false};
}

Request Requests::patch(const ListedFile& listed, const PatchField& patch) const {
  return {.url = m_settings.remoteFile(patchName(*listed.md5(), patch.from)),
          .target = std::string(listed.name()),
          .kind = platform::FileKind::Data,
          .bounds = downloadBounds(true),
          .expected = {patch.size, true, m_settings.limits.unsizedFileBytes},
          .reserve = m_reserve,
          .tag = {},
          .inMemory = false};
}

Request Requests::handOff(std::string_view remote, std::string_view local,
                          const ListedFile* listed) const {
  return {.url = m_settings.remoteFile(remote),
          .target = std::string(local),
          .kind = kindOf(local),
          .bounds = downloadBounds(listed && listed->size() && listed->sha256(),
                                   m_settings.limits.handOffBytes),
          .expected = listed ? Expected{listed->size(), true, UINT64_MAX} : Expected{},
          .reserve = m_reserve,
          .tag = {},
          .inMemory = false};
}

void KeptDownloads::sweepFolderOf(const std::string& name) {
  const std::string folder = platform::folderOf(name);
  if (!m_swept.insert(folder).second) return;
  platform::sweepLeftovers(
      folder, [this](std::string_view tag) { return tags().contains(std::string(tag)); });
}

const std::unordered_set<std::string>& KeptDownloads::tags() {
  if (!m_tags) {
    m_tags.emplace();
    m_queue.forEachLine([this](std::string_view line) { m_tags->insert(tagOf(line)); });
  }
  return *m_tags;
}

}  // namespace updater
