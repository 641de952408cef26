// The update pass in the order of its steps; each step is a unit of its own (see the README's
// layout for which file holds what).
#include "updater/updatefiles.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "names/names.h"
#include "updater/digests/digest_ahead.h"
#include "updater/digests/digest_memory.h"
#include "updater/transfer/downloads.h"
#include "updater/pass/downloads_ahead.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/file_update.h"
#include "updater/pass/hand_off.h"
#include "updater/pass/helper_threads.h"
#include "updater/transfer/kept_downloads.h"
#include "updater/pass/line_step.h"
#include "updater/pass/look_ahead.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/manifest_intake.h"
#include "updater/transfer/open_files.h"
#include "updater/transfer/requests.h"
#include "updater/pass/pass_record.h"
#include "updater/pass/pass_stop.h"

namespace updater {

namespace {

// Starts reading the digest memory on a helper thread (here when none can be had) into `memory`,
// unless every file is to be read; wait for the job before using it.
HelperThreads::Job loadMemory(HelperThreads& threads, bool verifyAll, std::size_t maxBytes,
                              std::unique_ptr<DigestMemory>& memory) {
  if (verifyAll) return {};
  const auto load = [maxBytes, &memory](std::stop_token) {
    memory = DigestMemory::load(std::string(names::DIGEST_MEMORY_FILE), maxBytes);
  };
  try {
    return threads.run(load);
  } catch (const std::system_error&) {
    load({});
    return {};
  }
}

// Stores the digests known of the files the manifest lists, for the next start, unless the
// stored memory holds them already.
void rememberDigests(DigestMemory& memory, const FileQueue& queue, std::size_t maxBytes) {
  if (!memory.changed()) return;
  const ListedNames listed(queue);
  ListedNames::Cursor cursor;
  memory.save(std::string(names::DIGEST_MEMORY_FILE), maxBytes,
              [&](std::string_view name) { return listed.contains(name, cursor); });
}

// The first line that lists `name` with an MD5, if any.
std::optional<ListedFile> lineOf(const FileQueue& queue, std::string_view name) {
  std::optional<ListedFile> found;
  queue.forEachLine([&](std::string_view line) {
    if (found || !line.starts_with(name) || line.substr(name.size(), 1) != ",") return;
    found = readListedFile(line);
  });
  return found;
}

// The pass, in the order of its steps; throws PassStopped at the stop.
PassEnd runPass(const settings::Settings& settings, PassObserver& observer,
                const PassOptions& options, const std::stop_token& stop) {
  const settings::Limits& limits = settings.limits;
  const Reserve reserve{limits.diskReserveBytes, limits.diskReservePercent};
  HelperThreads threads;  // first: the jobs of every unit below end before it does
  std::unique_ptr<DigestMemory> memory;
  HelperThreads::Job loading =
      loadMemory(threads, options.verifyAll, limits.digestMemoryBytes, memory);
  const std::string agent{names::VERSION};
  const std::shared_ptr<pullkit::Sources> sources =
      settings.mirrors.empty() ? nullptr : std::make_shared<pullkit::Sources>(settings.sources());
  const OpenFiles open =
      OpenFiles::share(limits.openFiles, options.digestWorkers == 0 ? DigestAhead::defaultWorkers()
                                                                    : options.digestWorkers);
  Downloads downloads(agent, threads, stop, sources, open.connections, options.makeTransfers);
  const Requests requests(settings, reserve);

  observer.onEvent(event::Checking{agent});
  FileQueue queue(takeInManifest(settings, downloads, requests, reserve, sources.get()));
  observer.onEvent(event::ManifestTaken{queue.filesListed()});

  loading.wait();
  if (!memory) memory = std::make_unique<DigestMemory>();
  if (options.clock) memory->setClock(options.clock);
  DigestAhead digests(open.digestWorkers, options.digestWindow, memory.get(), &threads);
  PassRecord record;
  KeptDownloads kept(queue);
  kept.sweepFolderOf(std::string(names::MANIFEST_FILE));
  LookAhead look(digests, *memory, threads, options.digestWindow.names, record.writes, observer);
  DownloadsAhead ahead({queue, look, digests, downloads, requests, record, kept, observer},
                       options.transfers, options.aheadBytes, open.ahead);
  // What a step does while it waits for a download or a digest: start downloads ahead, and tell
  // what they have received.
  const std::function<void()> meanwhile = [&ahead] {
    ahead.start();
    ahead.tell();
  };
  FileUpdate update({limits, requests, reserve, downloads, *memory, record, kept, observer, meanwhile,
                     stop, threads});
  const HandOffParts handOff{limits, downloads, requests,   ahead,
                             record, update,    observer, settings.website};
  const std::optional<ListedFile> script =
      settings.signedMode() ? lineOf(queue, names::PATCH_BAT_FILE) : std::nullopt;
  LineStep step({limits, look, ahead, digests, downloads, record, update, handOff, observer,
                 meanwhile, stop, settings.signedMode(), script ? &*script : nullptr});

  while (!queue.empty()) {
    look.advance(queue);
    ahead.start();
    const ListedFile& task = queue.pop();
    const StepEnd end = step.run(task);
    if (end == StepEnd::HandedOff) {
      rememberDigests(*memory, queue, limits.digestMemoryBytes);
      return PassEnd::HandedOff;
    }
    if (end == StepEnd::Again) queue.pushBack(task);
  }
  rememberDigests(*memory, queue, limits.digestMemoryBytes);
  observer.onEvent(event::Done{});
  return PassEnd::Done;
}

}  // namespace

PassEnd updatefiles(const settings::Settings& settings, PassObserver& observer,
                    const PassOptions& options, std::stop_token stop) {
  try {
    return runPass(settings, observer, options, stop);
  } catch (const PassStopped&) {
    return PassEnd::Stopped;
  }
}

PassEnd updatefiles(const settings::Settings& settings, std::ostream& out,
                    const PassOptions& options, std::stop_token stop) {
  ProgressLines lines(out);
  return updatefiles(settings, lines, options, std::move(stop));
}

}  // namespace updater
