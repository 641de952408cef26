// The block indexes the manifest tool writes beside a release's files (format: see
// updater/manifest/block_index.h).
#pragma once

#include <filesystem>
#include <string>

#include "updater/digests/digest.h"

namespace tools {

// Writes the block index of the file `name` of the release `root` (whose digests are `digests`)
// to root/blockIndexName(its SHA-256), written whole, and returns the blocks= field for its line;
// nothing (an empty field, no file) for a file under MIN_INDEXED_SIZE or over MAX_INDEXED_SIZE.
// Throws std::runtime_error when the file cannot be opened, what mapping and writing throw, and
// DigestError.
std::string writeBlockIndex(const std::filesystem::path& root, const std::string& name,
                            const updater::FileDigests& digests);

}  // namespace tools
