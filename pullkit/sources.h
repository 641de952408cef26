// The places one release is served from: base addresses, the first given first, and what the
// transfers learned of each while they ran. A source that failed is tried last; among the others
// the fastest comes first, and a transfer that may probe goes to one not measured yet while that
// one has none, so that a faster source is found early. A source's rate is what all its transfers
// together received a second while it had any, smoothed over windows of half a second: the
// streams of one connection share its rate, so no one transfer's rate says what the source does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"

namespace pullkit {

// Whether another source of the same files may mend this failure of one: its name cannot be
// resolved, it refuses or drops connections, goes silent, fails TLS, sends malformed answers or
// redirects that go nowhere.
bool otherSourceMayMend(const FetchError& error) noexcept;
// Whether an answer with this code leaves the request to another source: a 5xx, or a 404 (a
// mirror that does not have the file yet).
constexpr bool leftToOtherSources(long code) noexcept { return code >= 500 || code == 404; }

class Sources {
 public:
  // `bases` end in "/"; the first is the one tried first while nothing is known.
  explicit Sources(std::vector<std::string> bases);
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  std::size_t size() const noexcept { return m_bases.size(); }
  const std::string& base(std::size_t source) const { return m_bases.at(source); }
  // The source whose base address `url` begins with, and the rest of `url`; none when it begins
  // with none of them.
  std::optional<std::pair<std::size_t, std::string>> split(std::string_view url) const;

  using Clock = std::chrono::steady_clock;
  // The span over which a source's bytes make one measure of its rate.
  static constexpr std::chrono::milliseconds WINDOW{500};

  // The sources in the order a new transfer tries them, every one once; `probe`: the transfer
  // may go first to a source not measured yet, and among sources equal so far to the one with
  // fewer transfers. Counts a transfer on the first of them until ended() is called for it.
  // `last`, when given, comes after all the others.
  std::vector<std::size_t> plan(bool probe = false, std::optional<std::size_t> last = {},
                                Clock::time_point now = Clock::now());
  // A transfer counted on `source` by plan() or moved() ended there or left it.
  void ended(std::size_t source, Clock::time_point now = Clock::now());
  // A transfer moved on to `source`: counted there until ended().
  void moved(std::size_t source, Clock::time_point now = Clock::now());
  // `source` failed a transfer in a way another source may mend: it is tried last from now on.
  void failed(std::size_t source);
  // A transfer counted on `source` received `bytes` of a body.
  void received(std::size_t source, std::uint64_t bytes, Clock::time_point now = Clock::now());

  // Whether `source` failed.
  bool hasFailed(std::size_t source) const;
  // Whether a healthy source other than `source` has been measured at more than four times its
  // rate: its transfers would do better there.
  bool farSlower(std::size_t source, Clock::time_point now = Clock::now());
  // Whether `source` is measured at under a quarter of the best rate it was measured at before:
  // it has begun to crawl.
  bool fellAway(std::size_t source, Clock::time_point now = Clock::now());

 private:
  struct Health {
    bool failed = false;
    std::optional<double> rate;  // bytes a second, smoothed; none while never measured
    double best = 0;             // the highest `rate` so far
    unsigned running = 0;        // transfers on it now
    std::uint64_t windowBytes = 0;
    Clock::time_point windowFrom;  // while running > 0: when the window under way began
  };
  // Ends the window under way of `h` when it has lasted WINDOW, and measures it.
  static void settle(Health& h, Clock::time_point now);
  // Takes the window under way as one measure of the rate of `h`, and begins the next.
  static void measure(Health& h, Clock::time_point now);
  static void enter(Health& h, Clock::time_point now);
  const std::vector<std::string> m_bases;
  mutable std::mutex m_mutex;
  std::vector<Health> m_health;  // guarded by m_mutex, one for each base
};

}  // namespace pullkit
