// What a progress display needs from the update pass's events, kept as they come on the pass's
// thread and taken as a snapshot on another, and the text a person reads for a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "updater/pass_events.h"

namespace updater {

// Where the pass is, as a display shows it.
struct ProgressSnapshot {
  enum class Phase {
    Idle,         // no event yet, or the pass has ended (Done, or the hand-off)
    Checking,     // the manifest is fetched or the listed files are checked
    Downloading,  // the download the pass waits for is under way, its bytes told
    Retrying,     // an attempt failed and the file goes back into the queue
  };
  Phase phase = Phase::Idle;
  std::size_t files = 0;    // lines with a digest that the manifest lists; 0 before it is in
  std::size_t checked = 0;  // of them, checked or skipped so far
  std::string name;         // the file being updated, or the one to be tried again
  std::uint64_t bytes = 0;  // of the download the pass waits for (the file or its patch)
  std::optional<std::uint64_t> total;           // its size; none when its line gives none
  std::optional<double> bytesPerSecond;         // over the last seconds, once there are any
  std::optional<std::chrono::seconds> left;     // once the speed has been steady for a while
  event::Fault fault = event::Fault::Mismatch;  // Retrying: what went wrong
};

// Keeps what the display needs from the pass's events. onEvent may be called on one thread while
// snapshot() is called on another. The clock is asked at each Received event. The speed counts
// the bytes told between two Received events of a download: what a download started ahead had
// received before its first one is not counted, since when it came is not known.
class ProgressView : public PassObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The speed is measured over the last SPEED_WINDOW; the time left is told once the bytes of
  // at least STEADY have been seen.
  static constexpr std::chrono::seconds SPEED_WINDOW{5};
  static constexpr std::chrono::seconds STEADY{3};

  // `clock` empty: std::chrono::steady_clock.
  explicit ProgressView(Clock clock = {});
  void onEvent(const PassEvent& event) override;
  ProgressSnapshot snapshot() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes;  // received in the pass up to then
  };
  void received(const event::Received& e);
  std::optional<double> speed() const;

  Clock m_clock;
  mutable std::mutex m_mutex;
  ProgressSnapshot m_now;         // guarded by m_mutex, the speed and time left aside
  std::uint64_t m_passBytes = 0;  // guarded: the bytes the speed counts
  bool m_firstReceived = false;   // guarded: no Received yet since the last Updating
  std::deque<Sample> m_samples;   // guarded: the last SPEED_WINDOW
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

// "512 bytes", "1.5 KiB", "312 MiB", "1.0 GiB": one decimal below 100 of a unit.
std::string sizeText(std::uint64_t bytes);
// "12,345".
std::string countText(std::uint64_t count);
// "less than a minute left", "about 1 minute left", "about 12 minutes left", "about 2 hours left".
std::string timeLeftText(std::chrono::seconds left);

// The status text of a snapshot, empty when Idle. `essentialsFirst`: the same facts for a narrow
// field, which cuts the end of a text: first the bytes of the total and the time left, then the
// speed and the file's name.
std::string statusText(const ProgressSnapshot& snapshot, bool essentialsFirst = false);
// How far the pass is, from 0 to 1, for a gauge: the bytes of the download's size, or the files
// checked of those listed; none when neither is known.
std::optional<double> progressFraction(const ProgressSnapshot& snapshot);

}  // namespace updater
