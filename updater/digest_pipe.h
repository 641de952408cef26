// The MD5 of bytes passing through, computed on a thread of its own while the next piece arrives.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "updater/digest.h"

namespace updater {

// Digests a stream of pieces in order on a thread of its own, so that a download costs about
// the larger of receiving and digesting, not their sum. The caller fills piece() with up to
// PIECE_SIZE bytes, hands it over with feed() and gets the next free piece; PIECES pieces go
// round, so memory stays at PIECES * PIECE_SIZE. A stream that ends before it reaches
// OWN_THREAD_FROM bytes is digested by finish() on the caller's thread: for so few bytes,
// waking another thread costs more than it saves.
// One caller thread at a time; the pipe is reused for one stream after another.
class DigestPipe {
 public:
  static constexpr std::size_t PIECE_SIZE = std::size_t{256} << 10;
  static constexpr std::size_t PIECES = 8;
  static constexpr std::size_t OWN_THREAD_FROM = std::size_t{128} << 10;

  DigestPipe();
  // Waits for the digest thread to end.
  ~DigestPipe();
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  // Forgets what was fed since the last finish() (after a stream broke off) and starts again.
  void restart();
  // The piece to fill next, PIECE_SIZE bytes; waits while every piece is still being digested.
  char* piece();
  // Hands the first `size` bytes of piece() to the digest (0: nothing).
  void feed(std::size_t size);
  // Waits for every piece fed and returns their digest; the next piece starts a new stream.
  // Throws DigestError when the MD5 computation failed.
  std::string finish();

 private:
  void digestPieces();
  void waitUntilIdle(std::unique_lock<std::mutex>& lock);
  void forgetStream();

  std::unique_ptr<char[]> m_memory;
  std::array<std::size_t, PIECES> m_sizes{};
  std::size_t m_fed = 0;       // pieces fed, in all; the caller fills piece m_fed % PIECES next
  std::size_t m_handed = 0;    // pieces handed to the digest thread, in all
  std::size_t m_digested = 0;  // pieces digested, in all
  std::size_t m_streamBytes = 0;
  bool m_streamHanded = false;  // the current stream goes to the digest thread
  Md5 m_md5;  // used by the digest thread while it has pieces, otherwise by the caller
  std::exception_ptr m_failure;
  bool m_stopping = false;
  std::mutex m_mutex;
  std::condition_variable m_handedOne;
  std::condition_variable m_digestedOne;
  std::thread m_thread;  // last: started once everything above is ready
};

}  // namespace updater
