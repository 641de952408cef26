#include "updater/pass/hand_off.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "names/names.h"
#include "platform/files.h"
#include "pullkit/sources.h"
#include "updater/pass/file_update.h"
#include "updater/pass/update_error.h"

namespace updater {

namespace {

const std::string NEITHER = "; neither " + std::string(names::PATCH_BIN_FILE) + " nor " +
                            std::string(names::PATCH_BAT_FILE) + " was written";

}  // namespace

// One hand-off file: `remote` on the server, put in place as `local`; `listed` is its manifest
// line when the download must match one.
struct HandOff::File {
  std::string_view remote;
  std::string_view local;
  const ListedFile* listed = nullptr;

  UpdateError failure(const std::string& what) const {
    return UpdateError(std::string(local), what + NEITHER);
  }
};

// The hand-off file's download, `first` when one is under way, checked: fetched again after a
// download that failed its line's check (too long, or other bytes), the source that served it
// (and, to begin with, `failedFrom`) asked last, up to the attempts of one name. Returns the
// temporary, not yet in place.
std::unique_ptr<platform::WholeFile> HandOff::fetchChecked(const File& file,
                                                           std::optional<Downloads::Id> first,
                                                           std::vector<std::size_t> failedFrom) {
  for (int attempt = 1;; ++attempt) {
    Downloads::Id id = 0;
    if (first) {
      id = *std::exchange(first, std::nullopt);
    } else {
      Request request = m_requests.handOff(file.remote, file.local, file.listed);
      request.bounds.lastSources = failedFrom;
      id = m_downloads.start(request);
    }
    Download fetched = awaitDownload(m_downloads, id);
    const std::string remote(file.remote);
    if (fetched.outcome == Download::Outcome::Refused) {
      throw file.failure("the server answered " + std::to_string(fetched.finalCode) + " for " +
                         remote);
    }
    const bool tooLong = fetched.outcome == Download::Outcome::TooLong;
    if (!tooLong && (!file.listed ||
                     matchesLine(*file.listed, {fetched.digest, fetched.sha256, fetched.size}))) {
      return std::move(fetched.file);
    }
    fetched.discard();
    if (attempt >= m_settings.limits.attemptsPerName) {
      throw file.failure("the download of " + remote +
                         (tooLong ? " is longer than its listed size"
                                  : " does not match its line in the manifest"));
    }
    if (fetched.source) {
      pullkit::putLast(failedFrom, *fetched.source);
      m_downloads.failedCheck(*fetched.source);
    }
  }
}

// patch.bin: rebuilt from the running launcher and the patch its line offers for it, when there
// is one, the line's size is within the hand-off's bound and that works; else fetched whole.
std::unique_ptr<platform::WholeFile> HandOff::newLauncher(const ListedFile& launcher,
                                                          const std::string& local,
                                                          const File& file,
                                                          const std::stop_token& stop,
                                                          HelperThreads& threads) {
  const std::string running(names::LAUNCHER_FILE);
  const std::optional<PatchField> patch =
      launcher.patchFrom(contentOf(launcher, running, local, stop));
  if (patch && launcher.size() && *launcher.size() <= m_settings.limits.handOffBytes) {
    std::optional<Download> fetched;
    try {
      fetched = awaitDownload(m_downloads, m_downloads.start(m_requests.patch(launcher, *patch)));
    } catch (const pullkit::FetchError&) {
    } catch (const UpdateError&) {
    }
    const settings::Limits& limits = m_settings.limits;
    if (fetched) {
      std::optional<PatchedFile> rebuilt =
          rebuild(launcher, *patch, *fetched, running, std::string(names::PATCH_BIN_FILE),
                  Reserve{limits.diskReserveBytes, limits.diskReservePercent}, stop, threads);
      if (rebuilt) return std::move(rebuilt->file);
    }
  }
  return fetchChecked(file, std::nullopt, m_record.failedSourcesOf(file.remote));
}

void HandOff::run(const ListedFile& launcher, const std::string& local, const ListedFile* script,
                  std::optional<Downloads::Id> scriptAhead, const std::stop_token& stop,
                  HelperThreads& threads) {
  m_observer.onEvent(event::OutOfDate{m_settings.website});
  const bool checked = m_settings.signedMode();
  if (checked && script == nullptr) {
    throw UpdateError(std::string(names::PATCH_BAT_FILE),
                      "the manifest does not list " + std::string(names::PATCH_BAT_FILE) + NEITHER);
  }
  const File launcherFile{names::LAUNCHER_FILE, names::PATCH_BIN_FILE,
                          checked ? &launcher : nullptr};
  const File scriptFile{names::PATCH_BAT_FILE, names::PATCH_BAT_FILE, checked ? script : nullptr};
  // The script's download runs while the launcher is rebuilt or fetched.
  std::optional<Downloads::Id> scriptDownload = scriptAhead;
  const bool scriptPlaced = m_record.placed.contains(std::string(names::PATCH_BAT_FILE));
  const std::vector<std::size_t> scriptFailedFrom = m_record.failedSourcesOf(names::PATCH_BAT_FILE);
  if (!scriptDownload && !scriptPlaced) {
    Request request = m_requests.handOff(scriptFile.remote, scriptFile.local, scriptFile.listed);
    request.bounds.lastSources = scriptFailedFrom;
    scriptDownload = m_downloads.start(request);
  }
  const std::unique_ptr<platform::WholeFile> newBin =
      newLauncher(launcher, local, launcherFile, stop, threads);
  asUpdateError(
      [&] {
        if (scriptDownload) {
          const std::unique_ptr<platform::WholeFile> newScript =
              fetchChecked(scriptFile, scriptDownload, scriptFailedFrom);
          platform::commitTogether(*newBin, *newScript, platform::Durability::Flushed);
        } else {
          newBin->commit(platform::Durability::Flushed);
        }
      },
      NEITHER);
}

}  // namespace updater
