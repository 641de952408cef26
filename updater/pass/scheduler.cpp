#include "updater/pass/scheduler.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "names/names.h"
#include "platform/files.h"
#include "updater/manifest/manifest.h"
#include "updater/pass/hand_off.h"
#include "updater/pass/manifest_intake.h"
#include "updater/pass/update_error.h"
#include "updater/updatefiles.h"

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

bool settled(FileState state) {
  return state == FileState::Current || state == FileState::Placed || state == FileState::Failed ||
         state == FileState::GivenUp;
}

OpenFiles openFilesOf(const settings::Limits& limits, const PassOptions& options) {
  return OpenFiles::share(limits.openFiles, options.digestWorkers == 0
                                                ? DigestAhead::defaultWorkers()
                                                : options.digestWorkers);
}

}  // namespace

Scheduler::Scheduler(const settings::Settings& settings, PassObserver& observer,
                     const PassOptions& options, std::stop_token stop)
    : m_settings(settings),
      m_limits(settings.limits),
      m_observer(observer),
      m_options(options),
      m_stop(std::move(stop)),
      m_agent(names::VERSION),
      m_reserve{m_limits.diskReserveBytes, m_limits.diskReservePercent},
      m_loading(loadMemory(m_threads, options.verifyAll, m_limits.digestMemoryBytes, m_memory)),
      m_sources(settings.mirrors.empty() ? nullptr
                                         : std::make_shared<pullkit::Sources>(settings.sources())),
      m_open(openFilesOf(m_limits, options)),
      m_downloads(m_agent, m_threads, m_stop, m_sources, m_open.connections, options.makeTransfers),
      m_requests(settings, m_reserve),
      m_most(std::max(1U, options.transfers) - 1),
      m_files(m_open.ahead) {}

PassEnd Scheduler::run() {
  m_observer.onEvent(event::Checking{m_agent});
  m_queue = std::make_unique<FileQueue>(
      takeInManifest(m_settings, m_downloads, m_requests, m_reserve, m_sources.get()));
  m_observer.onEvent(event::ManifestTaken{m_queue->filesListed()});

  m_loading.wait();
  if (!m_memory) m_memory = std::make_unique<DigestMemory>();
  if (m_options.clock) m_memory->setClock(m_options.clock);
  m_digests = std::make_unique<DigestAhead>(m_open.digestWorkers, m_options.digestWindow,
                                            m_memory.get(), &m_threads);
  m_look = std::make_unique<LookAhead>(*m_digests, *m_memory, m_threads, m_observer,
                                       m_options.digestWindow.names);
  m_kept = std::make_unique<KeptDownloads>(*m_queue);
  m_kept->sweepFolderOf(std::string(names::MANIFEST_FILE));
  m_update = std::make_unique<FileUpdate>(m_limits, *m_memory, m_record, m_observer);
  if (m_settings.signedMode()) m_script = lineOf(*m_queue, names::PATCH_BAT_FILE);

  while (!m_queue->empty()) {
    m_look->advance(*m_queue);
    startAhead();
    Front front = frontOf(m_queue->pop());
    while (!settled(front.state) && !front.handedOff) {
      if (moveOn(front)) continue;
      // The front waits: the downloads ahead go on meanwhile.
      startAhead();
      tellAhead();
      tellWaiting(front);
    }
    if (front.handedOff) {
      rememberDigests(*m_memory, *m_queue, m_limits.digestMemoryBytes);
      return PassEnd::HandedOff;
    }
    settle(front);
    if (front.state == FileState::Failed) m_queue->pushBack(*front.line);
  }
  rememberDigests(*m_memory, *m_queue, m_limits.digestMemoryBytes);
  m_observer.onEvent(event::Done{});
  return PassEnd::Done;
}

// Lines whose name must not be used, lines without an MD5, folders and names given up are done
// without a word; a line with a check that cannot be read (ListedFile::unreadableCheck()) with a
// line on standard error that names it, its file left as it is.
Scheduler::Front Scheduler::frontOf(const ListedFile& line) {
  Front front;
  front.line = &line;
  // Whatever else it comes to below, the line needs no more work.
  front.state = FileState::Current;
  // Most lines of most passes: found current ahead, and no download ahead waits for the name.
  if (m_ahead.empty() && m_look->knownCurrent(line)) {
    m_look->take(line);
    m_observer.onEvent(event::Checked{line.name(), false});
    return front;
  }
  if (!line.usable()) {
    if (line.md5()) m_observer.onEvent(event::Skipped{});
    // A check the line declares and that cannot be made: the file stays as it is, and that is
    // told (a name that must not be used is not).
    if (line.usableName()) {
      std::cerr << names::MANIFEST_FILE << ": " << describeProblem(parseLine(line.line()))
                << "; the file is left as it is\n";
    }
    return front;
  }
  if (!line.md5()) return front;
  front.name = line.name();
  // Whatever the step finds, its word on the file comes first: nothing is started ahead for it.
  m_stepping = line.name();
  front.claimed = takeAhead(line);
  const LocalFile local = m_look->take(line);
  front.found = local;
  if (m_record.attemptsOf(front.name) >= m_limits.attemptsPerName) {
    m_observer.onEvent(event::Checked{line.name(), false});  // given up: nothing more to do
    return front;
  }
  if (judge(line, local) == Verdict::Unknown) {
    front.state = FileState::Reading;
    return front;
  }
  front.local = local.md5.value_or(std::string());
  if (judge(line, local) == Verdict::Current) {
    m_observer.onEvent(event::Checked{line.name(), false});
    return front;
  }
  judged(front);
  return front;
}

bool Scheduler::moveOn(Front& front) {
  switch (front.state) {
    case FileState::Reading: {
      DigestAhead::Taken taken = DigestAhead::Taken::Ready;
      try {
        taken = m_digests->takeFor(front.name, m_stop, pullkit::Transfers::MEANWHILE, front.local);
      } catch (const UpdateError&) {  // unreadable: for a patch, the whole file is downloaded
        if (!front.readForPatch) throw;
        front.local.clear();
      }
      if (taken == DigestAhead::Taken::Stopped) throw PassStopped{};
      if (taken == DigestAhead::Taken::Pending) return false;
      if (front.readForPatch) {
        front.readForPatch = false;
        front.state = FileState::Fetching;
        fetchPatchOrWhole(front);
        return true;
      }
      if (front.local == *front.line->md5()) {
        m_observer.onEvent(event::Checked{front.line->name(), false});
        front.state = FileState::Current;
      } else {
        judged(front);
      }
      return true;
    }
    case FileState::Stale:
      beginUpdate(front);
      return true;
    case FileState::Fetching:
      return fetched(front);
    default:  // settled: the loop moves on to the next line
      throw std::logic_error("the front has nothing left to do");
  }
}

// The front's file is not its line's: stale, unless it is a folder (never opened for its digest,
// it counts as one that cannot be opened; looked for only here, so a current file costs no extra
// look-up).
void Scheduler::judged(Front& front) {
  if (platform::isFolder(front.name)) {
    m_observer.onEvent(event::Checked{front.line->name(), false});
    front.state = FileState::Current;
    return;
  }
  m_observer.onEvent(event::Checked{front.line->name(), true});
  front.state = FileState::Stale;
}

// A stale launcher goes to the hand-off; another file is rebuilt from a patch when its line
// offers one for the local content, otherwise downloaded whole. A patch is tried at the first
// attempt only: one that failed is not fetched again.
void Scheduler::beginUpdate(Front& front) {
  const ListedFile& line = *front.line;
  if (front.name == names::LAUNCHER_FILE) {
    handOff(front);
    return;
  }
  m_observer.onEvent(event::Updating{front.name});
  front.attempts = ++m_record.attempts[front.name];
  m_kept->sweepFolderOf(front.name);
  front.state = FileState::Fetching;
  if (front.claimed && front.claimed->patchFrom.empty()) {
    fetchWhole(front, std::exchange(front.claimed, std::nullopt)->id);
    return;
  }
  if (front.attempts > 1) return fetchWhole(front, std::nullopt);
  if (front.local.empty() && readsForPatch(line, front.found)) {
    // Stale by its size: whether a patch applies depends on its content, which the digest
    // workers read.
    front.state = FileState::Reading;
    front.readForPatch = true;
    return;
  }
  fetchPatchOrWhole(front);
}

// The patch the line offers for the local content, downloaded ahead or now; else the whole file.
void Scheduler::fetchPatchOrWhole(Front& front) {
  const ListedFile& line = *front.line;
  front.patch = line.patchFrom(front.local);
  if (!front.patch) return fetchWhole(front, std::nullopt);
  if (front.claimed && front.claimed->patchFrom == front.patch->from) {
    front.download = std::exchange(front.claimed, std::nullopt)->id;
    return;
  }
  try {
    front.download = m_downloads.start(m_requests.patch(line, *front.patch));
  } catch (const UpdateError&) {  // no room or no temporary for the patch: the whole file
    fetchWhole(front, std::nullopt);
  }
}

// The whole file's download: `started` ahead, or now; the sources that served wrong bytes of the
// file (mirrors that lag) are asked last.
void Scheduler::fetchWhole(Front& front, std::optional<Downloads::Id> started) {
  front.patch.reset();
  front.download =
      started
          ? *started
          : m_downloads.start(m_requests.file(*front.line, m_record.failedSourcesOf(front.name)));
}

bool Scheduler::fetched(Front& front) {
  std::optional<Download> download;
  bool failed = false;  // a patch's download failed: the whole file is fetched instead
  try {
    download = m_downloads.poll(front.download, pullkit::Transfers::MEANWHILE);
  } catch (const pullkit::FetchError&) {
    if (!front.patch) throw;
    failed = true;
  } catch (const UpdateError&) {
    if (!front.patch) throw;
    failed = true;
  }
  if (!download && !failed) {
    if (m_stop.stop_requested()) throw PassStopped{};
    return false;
  }
  if (front.patch) {
    if (download) {
      std::optional<PatchedFile> rebuilt = rebuild(*front.line, *front.patch, *download, front.name,
                                                   front.name, m_reserve, m_stop, m_threads);
      if (rebuilt && m_update->placeRebuilt(*front.line, *rebuilt)) {
        front.state = FileState::Placed;
        return true;
      }
    }
    fetchWhole(front, std::nullopt);  // the patch failed: the whole file, in the same attempt
    return true;
  }
  front.state =
      m_update->finish(*front.line, std::move(*download), front.attempts, m_downloads, m_stop);
  return true;
}

// Tells how far the read or download the front waits for is.
void Scheduler::tellWaiting(const Front& front) {
  if (front.state == FileState::Reading) {
    if (const std::optional<DigestAhead::Progress> read = m_digests->progress(front.name)) {
      m_observer.onEvent(event::Reading{front.name, read->bytes, read->size});
    }
    return;
  }
  const std::optional<std::uint64_t> total =
      front.patch ? std::optional<std::uint64_t>(front.patch->size) : front.line->size();
  m_observer.onEvent(event::Received{front.name, m_downloads.bytesArrived(front.download), total,
                                     m_downloads.setbacks(front.download)});
}

void Scheduler::settle(Front& front) {
  if (front.claimed) m_downloads.drop(front.claimed->id);
  if (front.state == FileState::Placed || front.state == FileState::Failed ||
      front.state == FileState::GivenUp) {
    m_digests->written(front.name);
    ++m_record.writes;
    m_look->written();
  }
  m_stepping = {};
}

void Scheduler::handOff(Front& front) {
  HandOff(m_settings, m_downloads, m_requests, m_observer, m_record)
      .run(*front.line, front.local, m_script ? &*m_script : nullptr,
           takeWholeAhead(std::string(names::PATCH_BAT_FILE)), m_stop, m_threads);
  front.handedOff = true;
}

PassEnd updatefiles(const settings::Settings& settings, PassObserver& observer,
                    const PassOptions& options, std::stop_token stop) {
  try {
    return Scheduler(settings, observer, options, std::move(stop)).run();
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
