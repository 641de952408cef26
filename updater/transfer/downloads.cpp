/*
 * Runs a pass's downloads over one set of transfers, keeping under each id the sink that receives
 * the body. start() makes the sink and then the transfer that feeds it; poll() waits for the
 * transfer's end and takes the result from the sink, and finish() repeats poll(). A transfer still
 * under way refers to its sink, so it is cancelled before the sink is erased.
 */
#include "updater/transfer/downloads.h"

#include <stdexcept>
#include <utility>

#include "pullkit/session.h"
#include "updater/pass/update_error.h"
#include "updater/transfer/download_sinks.h"

namespace updater {

namespace {

// Threads that write and digest the downloads.
constexpr int WRITERS = 2;

}  // namespace

void Download::place(platform::Durability durability) {
  // No file means a body held in memory, nothing stored, or a download already placed. If the
  // commit throws, `file` stays set, so discard() can still remove the temporary.
  if (!file) return;
  asUpdateError([&] {
    file->setModified(modifiedNs);
    file->commit(durability);
  });
  file.reset();
}

void Download::discard() noexcept {
  if (file) file->discard();
  file.reset();
}

// `sources` is copied, not moved, into the last argument: the other argument reads it too, and
// their order of evaluation is unspecified.
Downloads::Downloads(const std::string& agent, HelperThreads& threads, std::stop_token stop,
                     std::shared_ptr<pullkit::Sources> sources, std::size_t connections,
                     const MakeTransfers& make)
    : Downloads(make ? make(agent, sources, connections)
                     : std::make_unique<pullkit::Session>(agent, sources, connections),
                threads, std::move(stop), sources) {}

Downloads::Downloads(std::unique_ptr<pullkit::Transfers> transfers, HelperThreads& threads,
                     std::stop_token stop, std::shared_ptr<pullkit::Sources> sources)
    : m_stop(std::move(stop)), m_sources(std::move(sources)), m_transfers(std::move(transfers)) {
  if (!m_transfers) throw std::logic_error("no transfers");
  for (int i = 0; i < WRITERS; ++i) m_writers.push_back(std::make_unique<PieceWriter>(threads));
}

void Downloads::failedCheck(std::size_t source) {
  if (m_sources) m_sources->failed(source);
}

Downloads::~Downloads() {
  // Every transfer is cancelled before the first sink is settled, so none goes on receiving while
  // another's pieces are written out.
  for (auto& [id, sink] : m_sinks) m_transfers->cancel(id);
  for (auto& [id, sink] : m_sinks) keepOrDiscard(*sink);
}

void Downloads::keepOrDiscard(DownloadSink& sink) noexcept {
  try {
    sink.settle();
  } catch (...) {  // what the writer met stays with the bytes it wrote
  }
  platform::WholeFile* file = sink.file();
  // An empty temporary goes even if it is a kept one: it leaves nothing to continue.
  if (file != nullptr && (!file->kept() || file->size() == 0)) file->discard();
}

Downloads::Id Downloads::start(const Request& request) {
  std::unique_ptr<DownloadSink> sink;
  if (request.inMemory) {
    sink = std::make_unique<MemorySink>(request);
  } else {
    std::unique_ptr<platform::WholeFile> file = asUpdateError([&] {
      return request.tag.empty()
                 ? std::make_unique<platform::WholeFile>(request.target, request.kind)
                 : std::make_unique<platform::WholeFile>(request.target, request.kind, request.tag);
    });
    std::uint64_t promised = 0;
    // With 100 MiB listed and 30 held, a running download promises 70; one without a listed size,
    // or in memory, promises 0.
    for (const auto& [other, running] : m_sinks) promised += running->promised();
    // One writer serves a download to its end, since its digests need the pieces in file order.
    PieceWriter& behind = *m_writers[m_nextWriter++ % m_writers.size()];
    sink = std::make_unique<FileSink>(request, std::move(file), behind, promised);
  }
  const Id id = m_transfers->start(request.url, request.bounds, *sink, sink->startSize());
  // The sink may be called before it is in the map; moving the pointer leaves its address
  // unchanged.
  m_sinks.emplace(id, std::move(sink));
  return id;
}

std::optional<Download> Downloads::finish(Id id) {
  for (;;) {
    if (std::optional<Download> done = poll(id, pullkit::Transfers::MEANWHILE)) return done;
    if (m_stop.stop_requested()) return std::nullopt;
  }
}

std::optional<Download> Downloads::poll(Id id, std::chrono::milliseconds most) {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) throw std::logic_error("no such download");
  // After a failure a kept temporary keeps what arrived: the body's own faults (too long, a
  // failed check) are judged once it is handed over.
  const auto end = [&] {
    // Cancelled first, so that no bytes arrive while the sink settles. `found` is invalid
    // afterwards.
    m_transfers->cancel(id);
    keepOrDiscard(*found->second);
    m_sinks.erase(found);
  };
  try {
    if (!m_transfers->waitFor(id, m_stop, most)) {
      if (m_stop.stop_requested()) end();
      // Without a stop the entry stays, and the id can be polled again.
      return std::nullopt;
    }
  } catch (...) {
    end();
    throw;
  }
  try {
    Download result = found->second->handOver();
    m_sinks.erase(found);
    return result;
  } catch (...) {
    end();
    throw;
  }
}

void Downloads::drop(Id id) noexcept {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) return;
  m_transfers->cancel(id);
  // The writer must be done with the temporary before it is removed.
  found->second->settle();
  if (platform::WholeFile* file = found->second->file()) file->discard();
  m_sinks.erase(found);
}

std::uint64_t Downloads::bytesHeld(Id id) const {
  const auto found = m_sinks.find(id);
  return found == m_sinks.end() ? 0 : found->second->held();
}

std::uint64_t Downloads::bytesArrived(Id id) const {
  const auto found = m_sinks.find(id);
  return found == m_sinks.end() ? 0 : found->second->arrived();
}

}  // namespace updater

namespace updater {

std::optional<std::uint64_t> Downloads::sizeTold(Id id) const {
  const auto found = m_sinks.find(id);
  return found == m_sinks.end() ? std::nullopt : found->second->sizeTold();
}

void Downloads::leaveAhead(Id id) {
  const auto found = m_sinks.find(id);
  if (found == m_sinks.end()) return;
  // The claim is left before the transfers are told, so that holding() already answers false when
  // they ask.
  found->second->leaveAhead();
  m_transfers->drained(id);
}

}  // namespace updater
