/*
 * Turns a stop that the transfers and digests report in their results into a PassStopped
 * exception.
 */
#include "updater/pass/pass_stop.h"

#include "updater/digests/digest.h"

namespace updater {

Download awaitDownload(Downloads& downloads, Downloads::Id id,
                       const std::function<void()>& meanwhile) {
  std::optional<Download> download = downloads.finish(id, meanwhile);
  if (!download) throw PassStopped{};
  return std::move(*download);
}

std::string md5Until(const std::string& name, const std::stop_token& stop) {
  FileDigest read = digestFile(name, stop);
  // Checked before the digest is returned: a read given up midway vouches for no whole file.
  if (read.stopped) throw PassStopped{};
  return std::move(read.digest);
}

}  // namespace updater
