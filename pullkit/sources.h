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
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"

namespace pullkit {

// Whether another source of the same files may mend this failure of one: its name cannot be
// resolved, it refuses or drops connections, goes silent, fails TLS, sends malformed answers,
// redirects that go nowhere, or an answer past its bound (a page or a file of another name).
bool otherSourceMayMend(const FetchError& error) noexcept;
// Whether an answer with this code leaves the request to another source: a 5xx, or a 404 (a
// mirror that does not have the file yet).
constexpr bool leftToOtherSources(long code) noexcept { return code >= 500 || code == 404; }
// Whether an answer with this code and "Content-Type" is fit to be taken as a file of the release
// while other sources are there to ask: a success that does not declare an HTML page ("text/html",
// in any letter case, with or without parameters). A host that answers every name with a page of
// its own (a misconfigured mirror) serves no release.
bool fitAnswer(long code, const std::optional<std::string>& contentType) noexcept;

// The refusals of one request's answers, each by the source that served it (a manifest or a server
// list that failed a check after it arrived): each is that source's failure, and the request goes
// to the others; reported only when no source served it, as the one that tells most.
class Refusals {
 public:
  // `source` served an answer refused with `refusal`. `weight`: how much the refusal tells of what
  // is wrong; the highest is reported, of equal ones the first added.
  void add(std::size_t source, std::exception_ptr refusal, int weight);
  bool empty() const noexcept { return m_sources.empty(); }
  bool has(std::size_t source) const noexcept;
  // The sources that refused, in the order added (as Bounds::notFrom).
  const std::vector<std::size_t>& sources() const noexcept { return m_sources; }
  // Throws the refusal that tells most; returns when there is none.
  void rethrowMostTelling() const;

 private:
  std::vector<std::size_t> m_sources;
  std::exception_ptr m_most;
  int m_weight = 0;
};

// Puts `source` at the end of `sources` (as Bounds::lastSources), taking it from where it was:
// the source whose bytes failed a check last is asked last of those that failed.
void putLast(std::vector<std::size_t>& sources, std::size_t source);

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
  // The sources in `last` come after all the others, in that order; the sources in `without`
  // are left out (one at least must be left).
  std::vector<std::size_t> plan(bool probe = false, const std::vector<std::size_t>& last = {},
                                Clock::time_point now = Clock::now(),
                                const std::vector<std::size_t>& without = {});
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
