/*
 * Passes pieces from producers to one helper job through a locked queue; one condition variable
 * serves producers, drainers and the job alike, so each change wakes all waiters.
 */
#include "updater/transfer/piece_writer.h"

namespace updater {

PieceWriter::PieceWriter(HelperThreads& threads)
    : m_job(threads.run([this](std::stop_token) { work(); })) {}

PieceWriter::~PieceWriter() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_job.wait();
}

std::uint64_t PieceWriter::add(Target& target, std::string bytes) {
  std::unique_lock lock(m_mutex);
  // An empty writer accepts a piece of any size; otherwise one larger than MOST_HELD would wait
  // forever.
  m_changed.wait(lock, [&] { return m_held == 0 || m_held + bytes.size() <= MOST_HELD; });
  m_held += bytes.size();
  m_pieces.push_back({&target, std::move(bytes)});
  m_changed.notify_all();
  return ++m_added;
}

void PieceWriter::drain(std::uint64_t serial) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_taken >= serial; });
}

void PieceWriter::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_stopping || !m_pieces.empty(); });
    // A stop ends the job only once the queue is empty.
    if (m_pieces.empty()) return;
    Piece piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    lock.unlock();
    piece.target->take(piece.bytes);
    lock.lock();
    m_held -= piece.bytes.size();
    ++m_taken;
    m_changed.notify_all();
  }
}

}  // namespace updater
