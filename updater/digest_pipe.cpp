/*
 * Passes pieces through a ring shared by the caller and one digest thread. Three running counts
 * under m_mutex keep the order m_digested <= m_handed <= m_fed: feed() raises m_fed and, for a
 * long enough stream, m_handed, while the thread raises m_digested. finish() digests whatever was
 * never handed over. m_md5 is updated without the lock, so the caller touches it only after
 * waitUntilIdle().
 */
#include "updater/digest_pipe.h"

namespace updater {

DigestPipe::DigestPipe()
    : m_memory(std::make_unique_for_overwrite<char[]>(PIECES * PIECE_SIZE)),
      m_thread([this] { digestPieces(); }) {}

DigestPipe::~DigestPipe() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_handedOne.notify_one();
  m_thread.join();
}

void DigestPipe::restart() {
  std::unique_lock lock(m_mutex);
  waitUntilIdle(lock);
  m_digested = m_handed = m_fed;  // pieces held back from the thread are dropped
  m_failure = nullptr;
  m_md5.restart();
  forgetStream();
}

char* DigestPipe::piece() {
  std::unique_lock lock(m_mutex);
  m_digestedOne.wait(lock, [this] { return m_fed - m_digested < PIECES; });
  return m_memory.get() + (m_fed % PIECES) * PIECE_SIZE;
}

void DigestPipe::feed(std::size_t size) {
  if (size == 0) return;
  {
    std::lock_guard lock(m_mutex);
    m_sizes[m_fed % PIECES] = size;
    ++m_fed;
    m_streamBytes += size;
    // Held back until the stream is long enough, or before the held pieces fill the ring.
    if (!m_streamHanded && m_streamBytes < OWN_THREAD_FROM && m_fed - m_handed < PIECES - 1) {
      return;
    }
    m_streamHanded = true;
    // Hands over the held pieces too: after two feeds of 100 KiB, the first waits and the second,
    // reaching 200 KiB, releases both.
    m_handed = m_fed;
  }
  m_handedOne.notify_one();
}

std::string DigestPipe::finish() {
  std::unique_lock lock(m_mutex);
  waitUntilIdle(lock);
  // What was held back is digested here: the thread is idle and leaves m_md5 alone.
  for (; m_digested < m_fed && !m_failure; ++m_digested) {
    const std::size_t index = m_digested % PIECES;
    try {
      m_md5.update(m_memory.get() + index * PIECE_SIZE, m_sizes[index]);
    } catch (...) {
      m_failure = std::current_exception();
    }
  }
  // A failure ends the loop early; levelling the counts drops the remaining pieces, which would
  // otherwise count towards the next stream.
  m_digested = m_handed = m_fed;
  forgetStream();
  if (const std::exception_ptr failure = std::exchange(m_failure, nullptr)) {
    m_md5.restart();
    std::rethrow_exception(failure);
  }
  std::string digest = m_md5.finish();
  m_md5.restart();
  return digest;
}

void DigestPipe::forgetStream() {
  m_streamBytes = 0;
  m_streamHanded = false;
}

void DigestPipe::waitUntilIdle(std::unique_lock<std::mutex>& lock) {
  m_digestedOne.wait(lock, [this] { return m_digested == m_handed; });
}

void DigestPipe::digestPieces() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_handedOne.wait(lock, [this] { return m_stopping || m_digested < m_handed; });
    if (m_digested == m_handed) return;  // stopping, and nothing left
    const std::size_t index = m_digested % PIECES;
    const bool failed = m_failure != nullptr;
    // The caller can fill other pieces meanwhile; piece() won't give out this one until m_digested
    // has passed it.
    lock.unlock();
    std::exception_ptr failure;
    if (!failed) {
      try {
        m_md5.update(m_memory.get() + index * PIECE_SIZE, m_sizes[index]);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    lock.lock();
    if (failure) m_failure = failure;
    // Counted even when skipped after a failure, or waitUntilIdle() would never return.
    ++m_digested;
    m_digestedOne.notify_one();
  }
}

}  // namespace updater
