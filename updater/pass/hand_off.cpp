#include "updater/pass/hand_off.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "names/names.h"
#include "platform/files.h"
#include "updater/pass/pass_stop.h"
#include "updater/pass/update_error.h"

namespace updater {

namespace {

const std::string NEITHER = "; neither " + std::string(names::PATCH_BIN_FILE) + " nor " +
                            std::string(names::PATCH_BAT_FILE) + " was written";

// One hand-off file: `remote` on the server, put in place as `local`; `listed` is its manifest
// line when the download must match one.
struct HandOffFile {
  std::string_view remote;
  std::string_view local;
  const ListedFile* listed = nullptr;
};

UpdateError handOffFailure(const HandOffFile& file, const std::string& what) {
  return UpdateError(std::string(file.local), what + NEITHER);
}

// The hand-off file's download, `first` when one is under way, checked: fetched again after a
// download that failed its line's check (too long, or other bytes), the source that served it
// (and, to begin with, `failedFrom`) asked last, up to the attempts of one name. Returns the
// temporary, not yet in place.
std::unique_ptr<platform::WholeFile> fetchChecked(const HandOffParts& parts,
                                                  const HandOffFile& file,
                                                  std::optional<Downloads::Id> first,
                                                  std::vector<std::size_t> failedFrom) {
  for (int attempt = 1;; ++attempt) {
    Downloads::Id id = 0;
    if (first) {
      id = *std::exchange(first, std::nullopt);
    } else {
      Request request = parts.requests.handOff(file.remote, file.local, file.listed);
      request.bounds.lastSources = failedFrom;
      id = parts.downloads.start(request);
    }
    Download fetched = awaitDownload(parts.downloads, id);
    const std::string remote(file.remote);
    if (!fetched.tooLong && !fetched.stored) {
      throw handOffFailure(
          file, "the server answered " + std::to_string(fetched.finalCode) + " for " + remote);
    }
    if (!fetched.tooLong &&
        (!file.listed ||
         matchesLine(*file.listed, {fetched.digest, fetched.sha256, fetched.size}))) {
      return std::move(fetched.file);
    }
    fetched.discard();
    if (attempt >= parts.limits.attemptsPerName) {
      throw handOffFailure(file,
                           "the download of " + remote +
                               (fetched.tooLong ? " is longer than its listed size"
                                                : " does not match its line in the manifest"));
    }
    if (fetched.source) {
      pullkit::putLast(failedFrom, *fetched.source);
      parts.downloads.failedCheck(*fetched.source);
    }
  }
}

// The sources whose downloads of `name` failed its line's check earlier in the pass, the latest
// last.
std::vector<std::size_t> failedBefore(const PassRecord& record, std::string_view name) {
  const auto found = record.failedFrom.find(std::string(name));
  if (found == record.failedFrom.end()) return {};
  return found->second;
}

// patch.bin: rebuilt from the running launcher and the patch its line offers for it, when there
// is one, the line's size is within the hand-off's bound and that works; else fetched whole.
std::unique_ptr<platform::WholeFile> newLauncher(const HandOffParts& parts,
                                                 const ListedFile& launcher, const std::string& local,
                                                 const HandOffFile& file) {
  const std::string running(names::LAUNCHER_FILE);
  const std::optional<PatchField> patch =
      launcher.patchFrom(parts.update.contentOf(launcher, running, local));
  if (patch && launcher.size() && *launcher.size() <= parts.limits.handOffBytes) {
    std::optional<PatchedFile> rebuilt = parts.update.rebuild(
        launcher, *patch, std::nullopt, running, std::string(names::PATCH_BIN_FILE), false);
    if (rebuilt) return std::move(rebuilt->file);
  }
  return fetchChecked(parts, file, std::nullopt, failedBefore(parts.record, file.remote));
}

}  // namespace

void handOff(const HandOffParts& parts, const ListedFile& launcher, const std::string& local,
             const ListedFile* script, bool checked) {
  parts.observer.onEvent(event::OutOfDate{parts.website});
  if (checked && script == nullptr) {
    throw UpdateError(std::string(names::PATCH_BAT_FILE),
                      "the manifest does not list " + std::string(names::PATCH_BAT_FILE) + NEITHER);
  }
  const HandOffFile launcherFile{names::LAUNCHER_FILE, names::PATCH_BIN_FILE,
                                 checked ? &launcher : nullptr};
  const HandOffFile scriptFile{names::PATCH_BAT_FILE, names::PATCH_BAT_FILE,
                               checked ? script : nullptr};
  // The script's download runs while the launcher is rebuilt or fetched.
  std::optional<Downloads::Id> scriptDownload =
      parts.ahead.takeWhole(std::string(names::PATCH_BAT_FILE));
  const bool scriptPlaced = parts.record.placed.contains(std::string(names::PATCH_BAT_FILE));
  const std::vector<std::size_t> scriptFailedFrom =
      failedBefore(parts.record, names::PATCH_BAT_FILE);
  if (!scriptDownload && !scriptPlaced) {
    Request request = parts.requests.handOff(scriptFile.remote, scriptFile.local, scriptFile.listed);
    request.bounds.lastSources = scriptFailedFrom;
    scriptDownload = parts.downloads.start(request);
  }
  const std::unique_ptr<platform::WholeFile> newBin =
      newLauncher(parts, launcher, local, launcherFile);
  asUpdateError(
      [&] {
        if (scriptDownload) {
          const std::unique_ptr<platform::WholeFile> newScript =
              fetchChecked(parts, scriptFile, scriptDownload, scriptFailedFrom);
          platform::commitTogether(*newBin, *newScript, platform::Durability::Flushed);
        } else {
          newBin->commit(platform::Durability::Flushed);
        }
      },
      NEITHER);
}

}  // namespace updater
