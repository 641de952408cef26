// What a progress display needs from the update pass's events, kept as they come on the pass's
// thread and taken as a snapshot on another (its text: progress_text.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "updater/progress/pass_events.h"

namespace updater {

// Where the pass is, as a display shows it.
struct ProgressSnapshot {
  enum class Phase {
    Idle,         // no event yet, or the hand-off began
    Checking,     // the manifest is fetched or the listed files are checked
    Downloading,  // the download the pass waits for is under way, its bytes told
    Retrying,     // an attempt failed and the file goes back into the queue
    Ended,        // every line was handled (Done)
  };
  Phase phase = Phase::Idle;
  std::size_t files = 0;    // lines with a digest that the manifest lists; 0 before it is in
  std::size_t checked = 0;  // of them, checked or skipped so far
  std::string name;         // the file being updated, or read, or the one to be tried again
  // Downloading: the other files of the update still to download or place, as far as found.
  std::size_t others = 0;
  // Downloading: a later attempt at the file, or its download started over in this attempt.
  bool again = false;
  // Downloading: the bytes of the update received so far (of the files placed, the one the pass
  // waits for and those downloaded ahead; a patch by its own bytes), and what the update needs in
  // all as far as the stale files are found yet; none when one of them has no listed size. The
  // bytes never go down from one snapshot to the next, but start anew from what the attempt has
  // when a file is tried again.
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::optional<double> bytesPerSecond;         // over the last seconds, once there are any
  std::optional<std::chrono::seconds> left;     // once the speed has been steady for a while
  bool reconnecting = false;                    // Downloading: the connection was lost, tried again
  std::string readName;                         // Checking: a large file being read, if any
  std::uint64_t readBytes = 0;                  // of it, read so far
  std::uint64_t readSize = 0;                   // its size
  event::Fault fault = event::Fault::Mismatch;  // Retrying: what went wrong
  std::size_t givenUp = 0;                      // the names given up so far
};

// Keeps what the display needs from the pass's events. onEvent may be called on one thread while
// snapshot() is called on another. The clock is asked at each Received and Ahead event. The speed
// counts the bytes told between two events: what a download had before it was first told of (a
// download started ahead reaching its step, or one continuing a kept temporary) is not counted,
// since when it came is not known.
class ProgressView : public PassObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The speed is measured over the last SPEED_WINDOW; the time left is told once the bytes of
  // at least STEADY have been seen.
  static constexpr std::chrono::seconds SPEED_WINDOW{5};
  static constexpr std::chrono::seconds STEADY{3};
  // A file being read is told from this size on.
  static constexpr std::uint64_t LARGE_READ = std::uint64_t{32} << 20;

  // `clock` empty: std::chrono::steady_clock.
  explicit ProgressView(Clock clock = {});
  void onEvent(const PassEvent& event) override;
  ProgressSnapshot snapshot() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes;  // counted for the speed in the pass up to then
  };
  void received(const event::Received& e);
  void ahead(const event::Ahead& e);
  void placed(const event::Placed& e);
  void failed(const event::AttemptFailed& e);
  // The file `name` is to be updated, its download bringing `size` bytes when known.
  void needs(std::string_view name, std::optional<std::uint64_t> size);
  void forget(std::string_view name);
  void sample(std::uint64_t counted);
  std::optional<double> speed() const;

  Clock m_clock;
  mutable std::mutex m_mutex;
  // What the events told so far; a new pass starts from a new one.
  struct State {
    ProgressSnapshot now;  // the speed, time left and bytes of the update aside
    // The files of the update not placed yet, by name, with what their downloads bring if known.
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> files;
    std::uint64_t sized = 0;   // the sizes in `files`, summed
    std::size_t unsized = 0;   // the files of `files` without a size
    std::uint64_t placed = 0;  // the bytes of the files placed
    std::uint64_t step = 0;    // of the download the pass waits for
    std::uint64_t aheadBytes = 0;
    std::size_t aheadDownloads = 0;
    int setbacks = 0;                           // of the download the pass waits for
    std::uint64_t lostAt = 0;                   // its bytes when it last lost its connection
    bool firstReceived = false;                 // no Received yet since the last Updating
    std::uint64_t counted = 0;                  // the bytes the speed counts
    std::deque<Sample> samples;                 // the last SPEED_WINDOW
    std::set<std::string, std::less<>> failed;  // the names of attempts that failed
    unsigned display = 0;                       // counts the downloads' displays
    // What the last snapshot of a download told, and of which display.
    mutable unsigned flooredDisplay = 0;
    mutable std::uint64_t floor = 0;
  };
  State m;  // guarded by m_mutex
};

// Tells each event to both observers, `first` first.
class BothObservers : public PassObserver {
 public:
  BothObservers(PassObserver& first, PassObserver& second) : m_first(first), m_second(second) {}
  void onEvent(const PassEvent& event) override {
    m_first.onEvent(event);
    m_second.onEvent(event);
  }

 private:
  PassObserver& m_first;
  PassObserver& m_second;
};

}  // namespace updater
