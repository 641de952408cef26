// The bytes the downloads ahead of the queue may hold (PassOptions::aheadBytes), shared between
// the pass and the sinks of the downloads ahead whose lines list no size. Such a download learns
// its size from its answer's head: it takes that much room, or holds its transfer (the sender is
// paused) while it does not fit; an answer that tells no size takes room as its bytes arrive. A
// held download goes on once room is given back, the closest to the front first as the session
// asks its receivers in the order the downloads began.
#pragma once

#include <cstdint>
#include <mutex>

namespace updater {

class AheadRoom {
 public:
  // What one download ahead has taken of the room. Its calls come from the session's thread, but
  // for leave(), from the pass's.
  class Claim {
   public:
    Claim() = default;
    ~Claim() { leave(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Counts `bytes` at once, whether they fit or not: what a stale file's local size tells of its
    // new content until its answer says. Before the transfer begins.
    void start(AheadRoom& room, std::uint64_t bytes);
    // The answer tells the download's size (nullopt-like: `told` false when it tells none).
    void told(bool told, std::uint64_t size);
    // The answer continues `held` bytes the download holds from before (a range, or a 416 that
    // says they are the whole): they count as arrived. After told().
    void continuing(std::uint64_t held);
    // `bytes` more arrived (counted for an answer that told no size, or past the size it told).
    void arrived(std::uint64_t bytes);
    // Whether the transfer is to be held now: what it must take does not fit. Tries again.
    bool holding();
    // The download is no longer ahead (its line has come to the front, or it was dropped): its
    // room is given back and it is never held again.
    void leave() noexcept;
    // Bytes taken so far.
    std::uint64_t taken() const;

   private:
    AheadRoom* m_room = nullptr;  // none for a download that is not ahead; set before it begins
    // Guarded by m_room->m_mutex.
    bool m_left = false;
    std::uint64_t m_taken = 0;
    std::uint64_t m_wanted = 0;   // the size told, while it does not fit yet
    std::uint64_t m_arrived = 0;  // of the answer since its head
    // The answer told no size, or brought more than it told: room is taken as bytes arrive.
    bool m_byArrival = false;
  };

  explicit AheadRoom(std::uint64_t bound) : m_bound(bound) {}
  AheadRoom(const AheadRoom&) = delete;
  AheadRoom& operator=(const AheadRoom&) = delete;

  // What the downloads ahead with listed sizes take (the pass counts them itself).
  void setListed(std::uint64_t listed);
  // Bytes the claims have taken, and those they wait to take, all together.
  std::uint64_t asked() const;

 private:
  mutable std::mutex m_mutex;
  const std::uint64_t m_bound;
  std::uint64_t m_listed = 0;
  std::uint64_t m_taken = 0;   // by every claim
  std::uint64_t m_wanted = 0;  // by every claim, that does not fit yet
};

}  // namespace updater
