// What the pass knows of a listed file and where the file stands, the one rule that judges it
// from that, and what the pass has done so far.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reading.h"
#include "updater/manifest/listed_file.h"
#include "updater/transfer/downloads.h"

namespace updater {

// Where a listed file stands in the pass. A line the queue reaches is Listed; the look-ahead
// probes it (its stamp, its remembered digest); its step judges it Current or Stale, reading its
// digest first when that is needed; a stale file is fetched (ahead of its step, or at it), and
// then Placed, or its attempt Failed (the line goes back into the queue) until the pass gives up
// on the name.
enum class FileState {
  Listed,    // in the queue; nothing is known of its file yet
  Probed,    // its stamp (and the digest remembered for it) is known
  Reading,   // its step waits for its digest
  Current,   // nothing to do: current, a folder, a name given up, or a line not worked on
  Stale,     // to be updated
  Fetching,  // its download, or its patch's, is under way
  Placed,    // the new content is in place
  Failed,    // the attempt failed; the line goes back into the queue
  GivenUp,   // the attempt failed and was the name's last
};

// What is known of the local copy of a listed file.
struct LocalFile {
  bool looked = false;                       // its stamp was looked up
  std::optional<platform::FileStamp> stamp;  // when looked: none when there is no such file
  std::optional<std::string> md5;            // its digest, remembered or read
};

// What a line's local file is found to be.
enum class Verdict {
  Unknown,  // its digest is needed to tell
  Current,  // its digest is the line's
  Stale,    // missing, of another size than listed, or of another digest
};

// The one rule for whether a line's file is stale, for a line with an MD5 field.
Verdict judge(const ListedFile& line, const LocalFile& local);

// What the pass has done so far, which several of its steps go by.
struct PassRecord {
  std::map<std::string, int, std::less<>> attempts;  // downloads per name in this pass
  std::set<std::string> placed;                      // plain names placed in this pass
  std::uint64_t writes = 0;                          // files the pass has written
  // By plain name: the sources (with mirrors) whose downloads of the file failed its line's
  // check, the latest failure last (pullkit::putLast); the next attempt tries them last, in
  // that order, so that it goes to a source not known to be wrong first.
  std::map<std::string, std::vector<std::size_t>> failedFrom;

  int attemptsOf(std::string_view name) const {
    const auto found = attempts.find(name);
    return found == attempts.end() ? 0 : found->second;
  }
  std::vector<std::size_t> failedSourcesOf(std::string_view name) const;
};

// The name with "." components and repeated separators taken out: "./a//b" is "a/b".
std::string plainName(std::string_view name);

// Thrown up to updatefiles() by whatever waited when the stop was requested; the pass then ends
// with PassEnd::Stopped. Nothing below the pass (the transfers, the digests, the patches) throws
// it.
struct PassStopped {};

// The download `id` once it has ended. Throws PassStopped when the stop came first, and what
// Downloads::finish throws.
Download awaitDownload(Downloads& downloads, Downloads::Id id);

// md5sum(name), given up at the stop. Throws PassStopped then, and what md5sum throws.
std::string md5Until(const std::string& name, const std::stop_token& stop);

}  // namespace updater
