/*
 * Decides from facts already gathered, without touching the disk, whether a line's file is out of
 * date, and turns a download or digest read cut short by the stop into PassStopped, so that a
 * caller gets a finished result or an exception.
 */
#include "updater/pass/file_state.h"

#include <filesystem>

#include "updater/digests/digest.h"

namespace updater {

Verdict judge(const ListedFile& line, const LocalFile& local) {
  if (local.md5) return *local.md5 == line.md5() ? Verdict::Current : Verdict::Stale;
  if (!local.looked) return Verdict::Unknown;
  if (!local.stamp) return Verdict::Stale;
  if (line.size() && local.stamp->size != *line.size()) return Verdict::Stale;
  // An equal size, say 100 bytes both listed and found, proves nothing of the content, so the
  // digest must still be read.
  return Verdict::Unknown;
}

std::vector<std::size_t> PassRecord::failedSourcesOf(std::string_view name) const {
  const auto found = failedFrom.find(plainName(name));
  return found == failedFrom.end() ? std::vector<std::size_t>{} : found->second;
}

std::string plainName(std::string_view name) {
  return std::filesystem::path(name).lexically_normal().generic_string();
}

Download awaitDownload(Downloads& downloads, Downloads::Id id) {
  std::optional<Download> download = downloads.finish(id);
  if (!download) throw PassStopped{};
  return std::move(*download);
}

std::string md5Until(const std::string& name, const std::stop_token& stop) {
  FileDigest read = digestFile(name, stop);
  if (read.stopped) throw PassStopped{};
  return std::move(read.digest);
}

}  // namespace updater
