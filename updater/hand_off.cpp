/*
 * Downloads the new launcher and its script and commits them together, or gives up with an
 * UpdateError. handOff() starts the launcher's download before it settles where the script comes
 * from: a download taken over from parts.ahead, one started here, or none when the record has the
 * script placed already. takeHandOff() then waits for a download and turns a bad outcome into an
 * error. Commits come last, so a failed download leaves the launcher uncommitted.
 */
#include "updater/hand_off.h"

#include <string>

#include "names/names.h"
#include "platform/files.h"
#include "updater/pass_stop.h"
#include "updater/update_error.h"

namespace updater {

namespace {

const std::string NEITHER = "; neither " + std::string(names::PATCH_BIN_FILE) + " nor " +
                            std::string(names::PATCH_BAT_FILE) + " was written";

// The hand-off file `local` from `remote`, once its download ended, when it can be placed.
Download takeHandOff(Downloads& downloads, Downloads::Id id, std::string_view remote,
                     std::string_view local, const FileTask* listed) {
  Download fetched = awaitDownload(downloads, id);
  // An over-long download is singled out before the stored test, so its error speaks of the size
  // and not of the server's answer.
  if (fetched.tooLong) {
    throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                              " is longer than its listed size" + NEITHER);
  }
  if (!fetched.stored) {
    throw UpdateError(std::string(local), "the server answered " +
                                              std::to_string(fetched.finalCode) + " for " +
                                              std::string(remote) + NEITHER);
  }
  // Without a listed line nothing is compared. The braces fill Content by position: MD5, SHA-256,
  // size.
  if (listed && !matchesLine(*listed, {fetched.digest, fetched.sha256, fetched.size})) {
    throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                              " does not match its line in the manifest" + NEITHER);
  }
  return fetched;
}

}  // namespace

void handOff(const HandOffParts& parts, const FileTask& launcher, const FileTask* script,
             bool checked) {
  parts.observer.onEvent(event::OutOfDate{parts.website});
  // A checked hand-off needs a line to judge the script by, so it stops here, before a download is
  // started.
  if (checked && script == nullptr) {
    throw UpdateError(std::string(names::PATCH_BAT_FILE),
                      "the manifest does not list " + std::string(names::PATCH_BAT_FILE) + NEITHER);
  }
  const FileTask* launcherLine = checked ? &launcher : nullptr;
  const FileTask* scriptLine = checked ? script : nullptr;
  Downloads& downloads = parts.downloads;
  const Downloads::Id launcherDownload = downloads.start(
      parts.orders.handOff(names::LAUNCHER_FILE, names::PATCH_BIN_FILE, launcherLine));
  std::optional<Downloads::Id> scriptDownload =
      parts.ahead.takeWhole(std::string(names::PATCH_BAT_FILE));
  if (!scriptDownload && !parts.record.placed.contains(std::string(names::PATCH_BAT_FILE))) {
    scriptDownload = downloads.start(
        parts.orders.handOff(names::PATCH_BAT_FILE, names::PATCH_BAT_FILE, scriptLine));
  }
  Download newLauncher = takeHandOff(downloads, launcherDownload, names::LAUNCHER_FILE,
                                     names::PATCH_BIN_FILE, launcherLine);
  try {
    if (scriptDownload) {
      Download newScript = takeHandOff(downloads, *scriptDownload, names::PATCH_BAT_FILE,
                                       names::PATCH_BAT_FILE, scriptLine);
      // Both downloads have passed takeHandOff() by now, so a script that fails its check also
      // keeps the launcher from being committed.
      platform::commitTogether(*newLauncher.file, *newScript.file, platform::Durability::Flushed);
    } else {
      newLauncher.file->commit(platform::Durability::Flushed);
    }
  } catch (const platform::FileError& error) {
    throw UpdateError(error.file(), error.what() + NEITHER);
  }
}

}  // namespace updater
