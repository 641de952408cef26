// A writer thread behind the transfers: pieces of bytes taken in the order they arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "updater/pass/helper_threads.h"

namespace updater {

// Writes and digests the bytes of downloads on a helper thread, in the order they arrived,
// so that the session's thread only receives: the digests of one file then run beside the
// transfer of the next. What it holds at once is bounded; a producer past the bound waits.
class PieceWriter {
 public:
  // What a piece of bytes goes into; called on the writer's thread, one piece at a time.
  class Target {
   public:
    virtual void take(std::string_view bytes) = 0;

   protected:
    ~Target() = default;
  };

  static constexpr std::size_t MOST_HELD = std::size_t{8} << 20;

  explicit PieceWriter(HelperThreads& threads);
  // Takes the pieces queued, then stops the thread.
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Queues `bytes` for `target`, waiting while the writer holds too much; returns its serial.
  std::uint64_t add(Target& target, std::string bytes);
  // Waits until the piece of serial `serial` and all before it are taken.
  void drain(std::uint64_t serial);

 private:
  struct Piece {
    Target* target;
    std::string bytes;
  };

  void work();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Piece> m_pieces;
  std::size_t m_held = 0;
  std::uint64_t m_added = 0;
  std::uint64_t m_taken = 0;
  bool m_stopping = false;
  HelperThreads::Job m_job;  // last: it starts once the rest is ready
};

}  // namespace updater
