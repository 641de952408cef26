#include "updater/updatefiles.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "conf/conf.h"
#include "conf/text.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "pullkit/pullkit.h"
#include "signing/fetch_signature.h"
#include "signing/signing.h"
#include "updater/digest.h"
#include "updater/digest_ahead.h"
#include "updater/digest_memory.h"
#include "updater/fetchfile.h"
#include "updater/manifest.h"
#include "updater/patch.h"
#include "updater/release.h"

namespace updater {

namespace {

const std::string AGENT{conf::VERSION};

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

platform::FileKind kindOf(std::string_view name) {
  return name == conf::CLIENT_FILE || name == conf::PATCH_BIN_FILE ? platform::FileKind::Program
                                                                   : platform::FileKind::Data;
}

// The stored manifest, read whole; bounded like the download it came from. Only a regular file
// is read. Throws UpdateError when it cannot be read or is too large.
std::string readManifest(std::size_t maxBytes) {
  const std::string name{conf::MANIFEST_FILE};
  try {
    std::optional<std::string> bytes = platform::readWholeFile(name, maxBytes);
    if (!bytes) {
      throw UpdateError(name, "cannot read " + name + ": it is no regular file that can be opened");
    }
    return std::move(*bytes);
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": " + error.what());
  }
}

// Thrown inside the pass when a wait reports the stop; caught by updatefiles().
struct Stopped {};

// One run of the pass: the queue and what it has learnt about names so far.
class Pass {
 public:
  Pass(const settings::Settings& settings, std::ostream& out, const PassOptions& options,
       std::stop_token stop)
      : m_settings(settings),
        m_limits(settings.limits),
        m_reserve{m_limits.diskReserveBytes, m_limits.diskReservePercent},
        m_out(out),
        m_options(options),
        m_loading(loadMemory(options.verifyAll, m_limits.digestMemoryBytes)),
        m_stop(std::move(stop)),
        m_downloads(AGENT, m_stop) {}

  // The digest memory, read on a thread of its own (here when none can be had); an empty one
  // when every file is to be read.
  static std::future<std::unique_ptr<DigestMemory>> loadMemory(bool verifyAll,
                                                               std::size_t maxBytes) {
    if (verifyAll)
      return std::async(std::launch::deferred, [] { return std::make_unique<DigestMemory>(); });
    const auto load = [maxBytes] {
      return DigestMemory::load(std::string(conf::DIGEST_MEMORY_FILE), maxBytes);
    };
    try {
      return std::async(std::launch::async, load);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, load);
    }
  }

  PassEnd run() {
    say(m_out, "Currently checking to verify that your client is up to date..." + AGENT);
    say(m_out, " ");
    const std::string manifest{conf::MANIFEST_FILE};
    // Signed mode reads the stored manifest whole for its checks.
    std::optional<std::string> stored;
    std::string bytes = m_settings.signedMode() ? fetchSignedManifest(stored) : fetchManifest();
    // The stored manifest is written only when the new one differs: most starts find the same.
    if (stored ? bytes != *stored : !holds(manifest, bytes)) {
      checkRoom(manifest, bytes.size(), m_reserve);
      try {
        platform::writeWholeFile(manifest, bytes, platform::FileKind::Data,
                                 platform::Durability::Flushed);
      } catch (const platform::FileError& error) {
        throw UpdateError(error.file(), error.what());
      }
    }

    m_memory = m_loading.get();
    if (m_options.clock) m_memory->setClock(m_options.clock);
    m_memoryHeld = m_memory->size();
    m_digests.emplace(m_options.digestWorkers, m_options.digestWindow, m_memory.get());
    LineQueue& queue = m_queue.emplace(std::move(bytes));
    sweepFolderOf(manifest);
    while (!queue.empty()) {
      lookAhead(queue, m_told);
      downloadAhead();
      const std::string_view line = queue.pop();
      const Step result = step(line);
      if (result == Step::HandedOff) {
        rememberDigests();
        return PassEnd::HandedOff;
      }
      if (result == Step::Again) queue.pushBack(line);
    }
    rememberDigests();
    say(m_out, "All Done!");
    return PassEnd::Done;
  }

 private:
  // Whether the regular file `name` holds exactly `bytes`; read in pieces, never whole.
  static bool holds(const std::string& name, std::string_view bytes) {
    std::optional<platform::FileReader> file = platform::FileReader::open(name);
    if (!file || file->stamp().size != bytes.size()) return false;
    std::array<char, 64 * 1024> piece;
    try {
      while (const std::size_t got = file->read(piece.data(), piece.size())) {
        if (got > bytes.size() || std::memcmp(piece.data(), bytes.data(), got) != 0) return false;
        bytes.remove_prefix(got);
      }
    } catch (const platform::ReadError&) {
      return false;
    }
    return bytes.empty();
  }

  // The stored manifest; none when it cannot be read (missing, too large, no regular file).
  std::optional<std::string> storedManifest() const {
    try {
      return readManifest(m_limits.manifestBytes);
    } catch (const UpdateError&) {
      return std::nullopt;
    }
  }

  // The manifest, whatever the server answered, over the pass's transfer session and held in
  // memory within its bound.
  std::string fetchManifest() {
    const Order order{.url = m_settings.remoteFile(conf::MANIFEST_FILE),
                      .target = std::string(conf::MANIFEST_FILE),
                      .store = Store::AnyAnswer,
                      .bounds = m_settings.downloadBounds(m_limits.manifestBytes),
                      .expected = {},
                      .reserve = {},
                      .tag = {},
                      .inMemory = true};
    return std::move(finished(m_downloads.start(order)).bytes);
  }

  // `bounds` with the pass's stop, for a fetch of its own.
  pullkit::Bounds stoppable(pullkit::Bounds bounds) const {
    bounds.stop = m_stop;
    return bounds;
  }

  // The download, once it has ended. Throws Stopped when the stop came first.
  Download finished(Downloads::Id id, const std::function<void()>& meanwhile = {}) {
    std::optional<Download> download = m_downloads.finish(id, meanwhile);
    if (!download) throw Stopped{};
    return std::move(*download);
  }

  // md5sum(name), given up for the stop. Throws Stopped then.
  std::string md5Of(const std::string& name) const {
    FileDigest read = digestFile(name, m_stop);
    if (read.stopped) throw Stopped{};
    return std::move(read.digest);
  }

  // Signed mode: the manifest and its signature, checked before anything is written or used;
  // `stored` gets the stored manifest. Throws ReleaseError when the manifest is refused.
  std::string fetchSignedManifest(std::optional<std::string>& stored) {
    const std::string name{conf::MANIFEST_FILE};
    const std::string url = m_settings.remoteFile(conf::MANIFEST_FILE);
    pullkit::FetchResult answer;
    std::optional<std::string> signature;
    try {
      answer = pullkit::fetch(url, std::nullopt, std::nullopt, AGENT,
                              stoppable(m_settings.downloadBounds(m_limits.manifestBytes)));
      signature = signing::fetchSignature(
          url, AGENT,
          stoppable(m_settings.bounds(m_limits.signatureBytes, m_limits.smallFileDeadline)));
    } catch (const pullkit::FetchError& error) {
      if (error.failure() == pullkit::FetchFailure::Stopped) throw Stopped{};
      throw;
    }
    // A stored manifest that cannot be read (missing, too large, no regular file) sets no floor;
    // the fresh one replaces it.
    stored = storedManifest();
    checkManifest(answer.data, signature, stored, m_settings.releaseKeys,
                  std::chrono::system_clock::now());
    m_patchLine = findFileLine(answer.data, conf::PATCH_BAT_FILE);
    return std::move(answer.data);
  }

  // Whether `name` leads to something whose size is not `size`; such a file is stale without
  // being read.
  static bool sizeDiffers(const std::string& name, std::uint64_t size) {
    const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
    return stamp && stamp->size != size;
  }

  // What the look-ahead found of a line's file: its stamp, the digest the memory holds for it, and
  // the count of files the pass had written then.
  struct Looked {
    std::optional<platform::FileStamp> stamp;
    std::optional<std::string> md5;
    std::uint64_t writes = 0;
    bool current = false;  // the digest remembered is the line's: nothing to do at its step
  };

  // Whether the look-ahead found the line's file current by the memory and the pass has written
  // nothing since: the line needs no more work, not even reading it again.
  bool knownCurrent(std::string_view line) const {
    const auto found = m_looked.find(line.data());
    return found != m_looked.end() && found->second.current && found->second.writes == m_writes;
  }

  // Tells the digest workers the names the queue reaches next, as far as their window reaches;
  // names that must not be read are left out, and so are files whose size already marks them
  // stale (their step does not read them either). A file the digest memory holds is not read:
  // its digest is kept for its line's step. What a line's file was looked up as is kept too, so
  // that the scan ahead and the step look it up again only when the pass wrote a file since.
  // Lines are taken once half the window is used, in batches examined on several threads at once.
  void lookAhead(const LineQueue& queue, LineQueue::Position& told) {
    // Lines of a batch: enough to share between threads, few enough to stay in the caches.
    constexpr std::size_t BATCH = 2048;
    const std::size_t window = m_options.digestWindow.names;
    if (m_looked.size() > window / 2 || !m_digests->wantsMore()) return;
    std::size_t room = window - m_looked.size();
    std::vector<Next>& batch = m_batch;  // kept, so that its memory is not taken afresh each time
    while (room > 0) {
      batch.clear();
      while (batch.size() < std::min(room, BATCH)) {
        const std::optional<std::string_view> line = queue.peek(told);
        if (!line) break;
        batch.emplace_back().line = *line;
      }
      if (batch.empty()) return;
      room -= batch.size();
      examineAll(batch);
      for (Next& next : batch) {
        if (next.ignored) continue;
        if (next.stamped) {
          m_looked.insert_or_assign(
              next.line.data(), Looked{next.stamp, std::move(next.md5), m_writes, next.current});
        }
        if (next.read) m_digests->expect(next.fields.name);
      }
    }
  }

  // A line the look-ahead takes, and what examine() found of it.
  struct Next {
    std::string_view line;
    ManifestLine fields;
    bool ignored = false;  // its name must not be used
    bool stamped = false;  // the stamp was looked up
    std::optional<platform::FileStamp> stamp;
    std::optional<std::string> md5;  // remembered for the file
    bool current = false;            // the digest remembered is the line's
    bool read = false;               // the digest workers are to read the file
  };

  // Parses a line of the look-ahead, looks up its file's stamp when it needs one (with nothing
  // remembered, only a listed size does) and what the memory holds for the file.
  void examine(Next& next) const {
    next.fields = parseLine(next.line);
    if (nameProblem(next.fields.name)) {
      next.ignored = true;
      return;
    }
    next.stamped = m_memoryHeld > 0 || next.fields.size;
    next.read = true;
    if (!next.stamped) return;
    const std::string name{next.fields.name};
    next.stamp = platform::stampOf(name);
    if (!next.stamp) {  // nothing there to read: stale without a read
      next.read = false;
      return;
    }
    if (next.fields.size && next.stamp->size != *next.fields.size) {
      next.read = false;
      return;
    }
    if (m_memoryHeld == 0) return;
    if (std::optional<Remembered> known = m_memory->recall(name, *next.stamp)) {
      next.md5 = std::move(known->md5);
      next.current = next.fields.md5 && *next.md5 == conf::stripWhiteSpace(*next.fields.md5);
      next.read = false;
    }
  }

  // Examines the lines of `batch`, a large batch on several threads at once: on most systems a
  // look-up waits on the file system far more than it computes.
  void examineAll(std::vector<Next>& batch) const {
    constexpr std::size_t LEAST_PER_THREAD = 256;
    constexpr unsigned MOST_THREADS = 4;
    const auto examineRange = [this, &batch](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) examine(batch[i]);
    };
    static const unsigned cores = std::thread::hardware_concurrency();  // reads a file each time
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(cores, batch.size() / LEAST_PER_THREAD), 1, MOST_THREADS);
    std::vector<std::jthread> helpers;
    const std::size_t share = (batch.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(examineRange, t * share, std::min(batch.size(), (t + 1) * share));
      } catch (const std::system_error&) {  // no thread to be had: the rest here
        examineRange(t * share, batch.size());
        break;
      }
    }
    examineRange(0, std::min(batch.size(), share));
  }

  // What the look-ahead found of this line's file, when it still holds: nothing was written
  // since, or the name still leads to the file it found; none otherwise.
  Looked* lookedAhead(std::string_view line, const std::string& name) {
    const auto found = m_looked.find(line.data());
    if (found == m_looked.end()) return nullptr;
    Looked& looked = found->second;
    if (looked.writes != m_writes) {
      if (platform::stampOf(name) != looked.stamp) {
        m_looked.erase(found);
        return nullptr;
      }
      looked.writes = m_writes;
    }
    return &looked;
  }

  // Whether the line's size marks its file stale, from what the look-ahead found when it holds.
  static bool wrongSize(const Looked* looked, const std::string& name, const ManifestLine& fields) {
    if (!fields.size) return false;
    if (looked == nullptr) return sizeDiffers(name, *fields.size);
    return looked->stamp && looked->stamp->size != *fields.size;
  }

  // Whether a line names a file the pass will download at its step, as far as can be told now
  // without waiting; nullopt while its digest is still being read. `local` gets the file's
  // digest when it was known (not for a file stale by its size).
  std::optional<bool> staleAhead(std::string_view line, const ManifestLine& fields,
                                 std::string& local) {
    if (nameProblem(fields.name) || !fields.md5 || fields.name == conf::LAUNCHER_FILE) return false;
    const std::string name{fields.name};
    const Looked* looked = lookedAhead(line, name);
    if (looked && looked->md5) {
      local = *looked->md5;
    } else if (!(looked && !looked->stamp) && !wrongSize(looked, name, fields)) {
      std::optional<std::string> ready = m_digests->ready(name);
      if (!ready) return std::nullopt;
      local = std::move(*ready);
    }
    if (!local.empty() && local == conf::stripWhiteSpace(*fields.md5)) return false;
    // A file is downloaded ahead once per pass, whatever name leads to it, and never again ahead
    // after an attempt.
    const std::string plain = plainName(name);
    if (attemptsOf(name) > 0 || m_startedAhead.contains(plain) ||
        (!m_stepping.empty() && plain == plainName(std::string(m_stepping)))) {
      return false;
    }
    return !platform::isFolder(name);
  }

  // Starts the downloads of the stale lines the queue reaches next, in its order, while there is
  // room for more transfers and the downloads ahead hold less than their byte bound, as far as
  // the look-ahead has told the digest workers (`told`).
  void downloadAhead() {
    const LineQueue& queue = *m_queue;
    const LineQueue::Position& told = m_told;
    const std::size_t most = std::max(1U, m_options.transfers) - 1;  // one for the step's own
    while (m_downloadsAhead.size() < most && heldAhead() < m_options.aheadBytes &&
           m_scanned.before(told)) {
      LineQueue::Position next = m_scanned;
      const std::optional<std::string_view> line = queue.peek(next);
      if (!line) return;
      if (knownCurrent(*line)) {
        m_scanned = next;
        continue;
      }
      const ManifestLine fields = parseLine(*line);
      std::string local;
      const std::optional<bool> stale = staleAhead(*line, fields, local);
      if (!stale) return;
      m_scanned = next;
      if (!*stale) continue;
      // A file stale by its size may still have a patch: its step reads it to know.
      if (local.empty() && offersPatches(*line)) continue;
      const std::string name{fields.name};
      m_startedAhead.insert(plainName(name));
      sweepFolderOf(name);
      try {
        if (const std::optional<PatchField> patch = usablePatch(*line, fields, local)) {
          m_downloadsAhead.emplace(
              name, Ahead{*line, m_downloads.start(patchOrder(name, *patch, fields)), patch->size,
                          local});
        } else {
          m_downloadsAhead.emplace(name, Ahead{*line,
                                               m_downloads.start(orderFor(name, *line, fields)),
                                               fields.size.value_or(0),
                                               {}});
        }
      } catch (const UpdateError&) {
        // No room or no temporary: the step tries again and reports it.
      }
    }
  }

  // The name with "." components and repeated separators taken out: "./a//b" is "a/b".
  static std::string plainName(const std::string& name) {
    return std::filesystem::path(name).lexically_normal().generic_string();
  }

  // What the downloads started ahead hold, or will once their listed sizes have arrived.
  std::uint64_t heldAhead() const {
    std::uint64_t held = 0;
    for (const auto& [name, ahead] : m_downloadsAhead) {
      held += std::max(ahead.listedSize, m_downloads.bytesHeld(ahead.id));
    }
    return held;
  }

  // A download started ahead of the queue, for the line `line`: of its file, or of the patch
  // from the content of MD5 `patchFrom` when that is not empty.
  struct Ahead {
    std::string_view line;
    Downloads::Id id;
    std::uint64_t listedSize;
    std::string patchFrom;
  };

  // The download started ahead for this very line, taken over by the caller; one started for an
  // earlier line of the same name that did not come to it is dropped.
  std::optional<Ahead> takeAhead(const std::string& name, std::string_view line) {
    const auto found = m_downloadsAhead.find(name);
    if (found == m_downloadsAhead.end()) return std::nullopt;
    Ahead ahead = std::move(found->second);
    m_downloadsAhead.erase(found);
    if (ahead.line == line) return ahead;
    m_downloads.drop(ahead.id);
    return std::nullopt;
  }

  // A download this step owns until it hands it on; dropped when the step does not use it, and
  // left to the downloads (which keep what arrived) when the step ends by an exception.
  struct Claimed {
    Downloads& downloads;
    std::optional<Ahead> ahead;
    const int unwinding = std::uncaught_exceptions();
    ~Claimed() {
      if (ahead && std::uncaught_exceptions() == unwinding) downloads.drop(ahead->id);
    }
    // The download of the whole file, taken over; none when there is none or it is a patch's.
    std::optional<Downloads::Id> whole() {
      if (!ahead || !ahead->patchFrom.empty()) return std::nullopt;
      return std::exchange(ahead, std::nullopt)->id;
    }
    // The download of the patch from `from`, taken over; none when there is no such one.
    std::optional<Downloads::Id> patch(std::string_view from) {
      if (!ahead || ahead->patchFrom != from) return std::nullopt;
      return std::exchange(ahead, std::nullopt)->id;
    }
  };

  // The patch of the line that makes its file from the local content of MD5 `local`, when the
  // line says enough to check what it makes (a well-formed MD5, its size and SHA-256) and both
  // contents are small enough for a patch.
  static std::optional<PatchField> usablePatch(std::string_view line, const ManifestLine& fields,
                                               std::string_view local) {
    if (local.empty() || !fields.md5 || !conf::isLowerHex(conf::stripWhiteSpace(*fields.md5), 32) ||
        !fields.size || !fields.sha256 || *fields.size > MAX_PATCHED_BYTES) {
      return std::nullopt;
    }
    return findPatch(line, local);
  }

  // What the download of a patch for a listed file asks for.
  Order patchOrder(const std::string& name, const PatchField& patch, const ManifestLine& fields) {
    return {.url = m_settings.remoteFile(patchName(conf::stripWhiteSpace(*fields.md5), patch.from)),
            .target = name,
            .kind = platform::FileKind::Data,
            .bounds = m_settings.downloadBounds(),
            .expected = {patch.size, true, m_limits.unsizedFileBytes},
            .reserve = m_reserve,
            .tag = {}};
  }

  // What the download of a listed file asks for.
  Order orderFor(const std::string& name, std::string_view line, const ManifestLine& fields) {
    return {.url = m_settings.remoteFile(encodeForUrl(name)),
            .target = name,
            .kind = kindOf(name),
            .bounds = m_settings.downloadBounds(),
            .expected = {fields.size, fields.sha256.has_value(), m_limits.unsizedFileBytes},
            .reserve = m_reserve,
            .tag = tagOf(line)};
  }

  // What ties a kept download to the manifest line it is for.
  static std::string tagOf(std::string_view line) {
    const std::string_view text = conf::stripWhiteSpace(line);
    Sha256 digest;
    digest.update(text.data(), text.size());
    return digest.finish().substr(0, 32);
  }

  // The tags of every line of the manifest, worked out the first time they are asked for.
  const std::unordered_set<std::string>& tags() {
    if (!m_tags) {
      m_tags.emplace();
      m_queue->forEachLine([this](std::string_view line) { m_tags->insert(tagOf(line)); });
    }
    return *m_tags;
  }

  // Stores the digests known of the files the manifest lists, for the next start, unless the
  // stored memory holds them already.
  void rememberDigests() {
    if (!m_memory->changed()) return;
    std::unordered_set<std::string_view> listed;
    m_queue->forEachLine([&](std::string_view line) { listed.insert(parseLine(line).name); });
    m_memory->save(std::string(conf::DIGEST_MEMORY_FILE), m_limits.digestMemoryBytes,
                   [&](std::string_view name) { return listed.contains(name); });
  }

  // What became of one queued line.
  enum class Step { Done, Again, HandedOff };

  // Handles one queued line. In signed mode every line was checked with the manifest; otherwise
  // a line whose size or SHA-256 field is malformed is taken as one without them.
  Step step(std::string_view line) {
    // Most lines of most passes: found current ahead, and no download ahead waits for the name.
    if (m_downloadsAhead.empty() && knownCurrent(line)) {
      m_looked.erase(line.data());
      return Step::Done;
    }
    const ManifestLine fields = parseLine(line);
    if (nameProblem(fields.name)) return Step::Done;
    const std::string name{fields.name};
    // No download ahead for this file while the step waits: whatever it finds, the step's word
    // on the file comes first.
    m_stepping = name;
    const struct Stepped {
      std::string_view& name;
      ~Stepped() { name = {}; }
    } stepped{m_stepping};
    Claimed ahead{m_downloads, takeAhead(name, line)};
    std::optional<Looked> looked;
    if (Looked* found = lookedAhead(line, name)) looked = std::move(*found);
    m_looked.erase(line.data());
    if (attemptsOf(name) >= m_limits.attemptsPerName) return Step::Done;
    const bool staleBySize =
        !(looked && looked->md5) && wrongSize(looked ? &*looked : nullptr, name, fields);
    const std::string local = looked && looked->md5 ? *looked->md5
                              : staleBySize         ? std::string()
                                                    : takeDigest(name);
    if (!fields.md5) return Step::Done;
    const std::string_view wanted = conf::stripWhiteSpace(*fields.md5);
    if (!staleBySize && local == wanted) return Step::Done;
    // A folder is never opened for its digest (it counts as one that cannot be opened); looked
    // for only here, so a current file costs no extra look-up.
    if (platform::isFolder(name)) return Step::Done;
    if (name == conf::LAUNCHER_FILE) {
      handOff(wanted, fields);
      return Step::HandedOff;
    }
    const bool again = update(name, line, wanted, fields, local, ahead);
    m_digests->written(name);
    ++m_writes;
    return again ? Step::Again : Step::Done;
  }

  // The digest of `name` from the digest workers. Throws Stopped when the stop came first.
  std::string takeDigest(const std::string& name) {
    std::optional<std::string> digest = m_digests->take(name, m_stop, m_meanwhile);
    if (!digest) throw Stopped{};
    return std::move(*digest);
  }

  int attemptsOf(const std::string& name) const {
    const auto found = m_attempts.find(std::string_view(name));
    return found == m_attempts.end() ? 0 : found->second;
  }

  // Removes what killed runs left in the folder `name` is written to, and kept downloads of lines
  // the manifest no longer has, once per folder and pass.
  void sweepFolderOf(const std::string& name) {
    const std::string folder = platform::folderOf(name);
    if (!m_swept.insert(folder).second) return;
    platform::sweepLeftovers(
        folder, [this](std::string_view tag) { return tags().contains(std::string(tag)); });
  }

  // Downloads the file of one stale line and reports; returns whether the line goes back into
  // the queue. A line with size or SHA-256 fields replaces the file only with a download that
  // matches all of its line; a line without them replaces it with whatever arrived.
  // `local`: the local file's MD5, empty when it was not read. `ahead`: the download started
  // ahead for this line, if any. When the line offers a patch from the local content, the file
  // is rebuilt from it instead, and downloaded whole only when that fails.
  bool update(const std::string& name, std::string_view line, std::string_view wanted,
              const ManifestLine& extra, std::string local, Claimed& ahead) {
    say(m_out, "Updating file: " + name);
    const int attempts = ++m_attempts[name];
    sweepFolderOf(name);
    if (std::optional<Downloads::Id> whole = ahead.whole()) {
      return finishUpdate(name, line, wanted, extra, attempts, whole);
    }
    // A patch is tried at the first attempt only: one that failed is not fetched again.
    if (attempts > 1) return finishUpdate(name, line, wanted, extra, attempts, std::nullopt);
    if (local.empty() && offersPatches(line) && extra.size && extra.sha256) {
      // Stale by its size: whether a patch applies depends on its content.
      const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
      try {
        if (stamp && stamp->size <= MAX_PATCHED_BYTES) local = md5Of(name);
      } catch (const UpdateError&) {  // unreadable: it is downloaded whole, as before
      }
    }
    if (const std::optional<PatchField> patch = usablePatch(line, extra, local)) {
      if (patchFile(name, *patch, wanted, extra, ahead.patch(patch->from))) {
        say(m_out, "OK!");
        return false;
      }
    }
    return finishUpdate(name, line, wanted, extra, attempts, std::nullopt);
  }

  // Rebuilds the file of a stale line from its local content and the patch `patch` (downloaded
  // ahead as `ahead`, or now), and puts it in place when it matches the line. Returns false,
  // leaving the local file as it was, when the patch cannot be had or applied or what it makes
  // does not match: the caller then downloads the whole file.
  bool patchFile(const std::string& name, const PatchField& patch, std::string_view wanted,
                 const ManifestLine& extra, std::optional<Downloads::Id> ahead) {
    std::optional<Download> fetched;
    try {
      fetched.emplace(finished(ahead ? *ahead : m_downloads.start(patchOrder(name, patch, extra)),
                               m_meanwhile));
    } catch (const pullkit::FetchError&) {
      return false;
    } catch (const UpdateError&) {
      return false;
    }
    struct Discard {
      Download& download;
      ~Discard() { download.discard(); }
    } discard{*fetched};
    if (!fetched->stored || fetched->size != patch.size || fetched->sha256 != patch.sha256) {
      return false;
    }
    try {
      std::optional<platform::FileReader> oldReader = platform::FileReader::open(name);
      std::optional<platform::FileReader> patchReader =
          platform::FileReader::open(fetched->file->temporaryName());
      if (!oldReader || !patchReader || oldReader->stamp().size > MAX_PATCHED_BYTES) return false;
      const platform::MappedFile old(*oldReader);
      checkRoom(name, *extra.size, m_reserve);
      platform::WholeFile out(name, kindOf(name));
      const std::optional<Rebuilt> rebuilt =
          applyPatch(old, *patchReader, *extra.size, true, out, m_stop);
      if (!rebuilt && m_stop.stop_requested()) throw Stopped{};
      if (!rebuilt || rebuilt->md5 != wanted || rebuilt->sha256 != *extra.sha256) return false;
      out.setModified(fetched->modifiedNs);
      out.commit();
      m_placed.insert(plainName(name));
      learnPlaced(name, fetched->modifiedNs, Remembered{rebuilt->md5, rebuilt->sha256});
      return true;
    } catch (const platform::FileError&) {
      return false;
    } catch (const platform::ReadError&) {
      return false;
    } catch (const UpdateError&) {
      return false;
    } catch (const PatchError&) {
      return false;
    } catch (const std::system_error&) {  // no thread for the digest
      return false;
    }
  }

  // Remembers the digests of a file the pass has just placed, given the modification time
  // `modifiedNs`, when its stamp shows exactly that time: a write by anything else since would
  // have moved it, whatever the clock's granularity.
  void learnPlaced(const std::string& name, std::int64_t modifiedNs, Remembered digests) {
    const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
    if (stamp && stamp->modifiedNs == modifiedNs) m_memory->learn(name, *stamp, std::move(digests));
  }

  // Downloads the whole file of a stale line (`ahead`: its download started ahead, if any),
  // places it when it is right and reports; returns whether the line goes back into the queue.
  bool finishUpdate(const std::string& name, std::string_view line, std::string_view wanted,
                    const ManifestLine& extra, int attempts, std::optional<Downloads::Id> ahead) {
    const bool checked = extra.size || extra.sha256;
    Download fetched =
        finished(ahead ? *ahead : m_downloads.start(orderFor(name, line, extra)), m_meanwhile);
    const bool matches = fetched.stored && fetched.digest == wanted &&
                         (!extra.size || fetched.size == *extra.size) &&
                         (!extra.sha256 || fetched.sha256 == *extra.sha256);
    // Bytes kept from an earlier try are placed only once they are known to be right.
    if (matches || (!checked && !fetched.continued)) {
      fetched.place();
      m_placed.insert(plainName(name));
      learnPlaced(name, fetched.modifiedNs, Remembered{fetched.digest, fetched.sha256});
    } else {
      fetched.discard();
    }
    if (matches) {
      say(m_out, "OK!");
      return false;
    }
    const bool again = attempts < m_limits.attemptsPerName;
    const std::string givingUp =
        "Giving up on " + name + " after " + std::to_string(attempts) + " attempts.";
    if (fetched.tooLong) {
      say(m_out, "The download of " + name + " is longer than " +
                     (extra.size ? "its listed " + std::to_string(*extra.size) + " bytes"
                                 : "the " + std::to_string(m_limits.unsizedFileBytes) +
                                       " bytes a file without a listed size may have") +
                     "; the local file is kept.");
      if (!again) say(m_out, givingUp);
    } else if (fetched.stored && checked) {
      say(m_out, again ? "Error found; re-doing!" : givingUp);
      say(m_out, "MD5 Got: " + fetched.digest + " ; Wanted:  " + std::string(wanted));
      if (extra.sha256) {
        say(m_out, "SHA-256 Got: " + fetched.sha256 + " ; Wanted:  " + std::string(*extra.sha256));
      }
      say(m_out, "The download of " + name + " (" + std::to_string(fetched.size) +
                     " bytes) does not match its line; the local file is kept.");
    } else if (fetched.stored) {
      say(m_out, again ? "Error found; re-doing!" : givingUp);
      say(m_out, "MD5 Got: " + (fetched.continued ? fetched.digest : md5Of(name)) +
                     " ; Wanted:  " + std::string(wanted));
    } else {
      say(m_out, "The server answered " + std::to_string(fetched.finalCode) + " for " + name +
                     "; the local file is kept.");
      if (!again) say(m_out, givingUp);
    }
    return again;
  }

  // What a manifest line wants of a file: its MD5 and its size and SHA-256 fields.
  struct Listed {
    std::string_view md5;
    ManifestLine fields;
  };

  // Fetches the new launcher and the patch script, and puts both in place only when both answers
  // are successes and, in signed mode, both match their lines in the manifest (`wanted` and
  // `extra` are the launcher's).
  void handOff(std::string_view wanted, const ManifestLine& extra) {
    say(m_out, "This updater is out of date. Please redownload it from the website at " +
                   std::string(conf::build::WEBSITE));
    say(m_out, " ");
    const std::string neither = "; neither " + std::string(conf::PATCH_BIN_FILE) + " nor " +
                                std::string(conf::PATCH_BAT_FILE) + " was written";
    std::optional<Listed> launcherLine, scriptLine;
    if (m_settings.signedMode()) {
      if (!m_patchLine) {
        throw UpdateError(
            std::string(conf::PATCH_BAT_FILE),
            "the manifest does not list " + std::string(conf::PATCH_BAT_FILE) + neither);
      }
      const ManifestLine script = parseLine(*m_patchLine);
      launcherLine = Listed{wanted, extra};
      scriptLine = Listed{conf::stripWhiteSpace(*script.md5), script};
    }
    auto order = [&](std::string_view remote, std::string_view local,
                     const std::optional<Listed>& listed) {
      return m_downloads.start(
          {.url = m_settings.remoteFile(remote),
           .target = std::string(local),
           .kind = kindOf(local),
           .bounds = m_settings.downloadBounds(m_limits.handOffBytes),
           .expected = listed ? Expected{listed->fields.size, true} : Expected{},
           .reserve = m_reserve,
           .tag = {}});
    };
    // Both at once; each is checked in turn. The script is fetched once a pass: one this pass
    // placed as a listed file is the one in place, and one under way ahead is taken over.
    const Downloads::Id launcherDownload =
        order(conf::LAUNCHER_FILE, conf::PATCH_BIN_FILE, launcherLine);
    const bool scriptPlaced = m_placed.contains(std::string(conf::PATCH_BAT_FILE));
    std::optional<Downloads::Id> scriptDownload;
    if (const auto ahead = m_downloadsAhead.find(std::string(conf::PATCH_BAT_FILE));
        ahead != m_downloadsAhead.end() && ahead->second.patchFrom.empty()) {
      scriptDownload = ahead->second.id;
      m_downloadsAhead.erase(ahead);
    } else if (!scriptPlaced) {
      scriptDownload = order(conf::PATCH_BAT_FILE, conf::PATCH_BAT_FILE, scriptLine);
    }
    auto fetch = [&](Downloads::Id id, std::string_view remote, std::string_view local,
                     const std::optional<Listed>& listed) {
      Download fetched = finished(id);
      if (fetched.tooLong) {
        throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                                  " is longer than its listed size" + neither);
      }
      if (!fetched.stored) {
        throw UpdateError(std::string(local), "the server answered " +
                                                  std::to_string(fetched.finalCode) + " for " +
                                                  std::string(remote) + neither);
      }
      if (listed && (fetched.digest != listed->md5 || fetched.size != listed->fields.size ||
                     fetched.sha256 != listed->fields.sha256)) {
        throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                                  " does not match its line in the manifest" +
                                                  neither);
      }
      return fetched;
    };
    Download launcher =
        fetch(launcherDownload, conf::LAUNCHER_FILE, conf::PATCH_BIN_FILE, launcherLine);
    try {
      if (scriptDownload) {
        Download script =
            fetch(*scriptDownload, conf::PATCH_BAT_FILE, conf::PATCH_BAT_FILE, scriptLine);
        platform::commitTogether(*launcher.file, *script.file, platform::Durability::Flushed);
      } else {
        launcher.file->commit(platform::Durability::Flushed);
      }
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what() + neither);
    }
    m_out.flush();
  }

  const settings::Settings& m_settings;
  const settings::Limits& m_limits;
  const Reserve m_reserve;
  std::ostream& m_out;
  const PassOptions m_options;
  // The digest memory is read while the manifest is fetched; the look-ahead starts after both.
  std::future<std::unique_ptr<DigestMemory>> m_loading;
  const std::stop_token m_stop;
  std::unique_ptr<DigestMemory> m_memory;  // read by the digest workers
  std::size_t m_memoryHeld = 0;            // what it held at the start
  std::optional<DigestAhead> m_digests;
  Downloads m_downloads;
  std::optional<LineQueue> m_queue;
  std::map<std::string, Ahead> m_downloadsAhead;  // by name; at most one a name
  std::set<std::string> m_startedAhead;           // plain names downloaded ahead in this pass
  std::set<std::string> m_placed;                 // plain names placed in this pass
  LineQueue::Position m_scanned;                  // lines up to here were looked at for that
  std::string_view m_stepping;  // the name of the step under way, as its line gives it
  LineQueue::Position m_told;   // the lines from the front up to here are told to m_digests
  // What a step does while it waits for a download or a digest: start downloads ahead.
  const std::function<void()> m_meanwhile = [this] { downloadAhead(); };
  std::optional<std::unordered_set<std::string>> m_tags;  // see tags()
  std::optional<std::string> m_patchLine;  // signed mode: the manifest's line for patch.bat
  std::map<std::string, int, std::less<>> m_attempts;  // downloads per name in this pass
  std::unordered_map<const char*, Looked> m_looked;    // see lookAhead(); by the line's first byte
  std::uint64_t m_writes = 0;                          // files the pass has written
  std::vector<Next> m_batch;                           // see lookAhead()
  std::set<std::string> m_swept;                       // folders swept of leftovers in this pass
};

}  // namespace

PassEnd updatefiles(const settings::Settings& settings, std::ostream& out,
                    const PassOptions& options, std::stop_token stop) {
  try {
    return Pass(settings, out, options, std::move(stop)).run();
  } catch (const Stopped&) {
    return PassEnd::Stopped;
  }
}

}  // namespace updater
