/*
 * Maps a release file, builds its block index and stores that under a name made from the file's
 * SHA-256.
 */
#include "tools/block_files.h"

#include <optional>
#include <stdexcept>

#include "platform/files.h"
#include "platform/reading.h"
#include "updater/blocks/block_scan.h"
#include "updater/manifest/block_index.h"

namespace tools {

std::string writeBlockIndex(const std::filesystem::path& root, const std::string& name,
                            const updater::FileDigests& digests) {
  // Both limits are themselves indexed. The empty result leaves the manifest line unchanged when
  // the caller inserts it.
  if (digests.size < updater::MIN_INDEXED_SIZE || digests.size > updater::MAX_INDEXED_SIZE) {
    return {};
  }
  const std::string path = (root / name).string();
  std::optional<platform::FileReader> reader = platform::FileReader::open(path);
  if (!reader) throw std::runtime_error("cannot open " + path);
  // The digests were taken before this open, so another size means they describe different
  // content.
  if (reader->stamp().size != digests.size) throw std::runtime_error(path + " changed meanwhile");
  const platform::MappedFile bytes(*reader);
  const std::string index = updater::formatBlockIndex(
      updater::makeBlockIndex(bytes.data(), bytes.size(), digests.sha256));
  std::filesystem::create_directories(root / updater::BLOCK_FOLDER);
  platform::WholeFile out((root / updater::blockIndexName(digests.sha256)).string());
  out.write(index.data(), index.size());
  out.commit();
  // This digest covers the index text itself, unlike digests.sha256, which covers the release file
  // and names the index.
  updater::Sha256 sha256;
  sha256.update(index.data(), index.size());
  return updater::formatBlocksField(index.size(), sha256.finish());
}

}  // namespace tools
