// The places one release is served from: base addresses, the first given first, and what the
// transfers learned of each while they ran. A source that failed is tried last; among the others
// the fastest (by what its transfers measured) comes first, and a transfer that may probe goes to
// one not measured yet while that one has none, so that a faster source is found early.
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

  // The sources in the order a new transfer tries them, every one once; `probe`: the transfer
  // may go first to a source not measured yet. Counts a transfer on the first of them until
  // ended() is called for it.
  std::vector<std::size_t> plan(bool probe = false);
  // A transfer counted on `source` by plan() or moved() ended there or left it.
  void ended(std::size_t source);
  // A transfer moved on to `source`: counted there until ended().
  void moved(std::size_t source);
  // `source` failed a transfer in a way another source may mend: it is tried last from now on.
  void failed(std::size_t source);
  // `source` sent `bytes` of a body over `took`.
  void served(std::size_t source, std::uint64_t bytes, std::chrono::steady_clock::duration took);

  // Whether `source` failed.
  bool hasFailed(std::size_t source) const;
  // The best rate measured of a healthy source other than `source`; 0 when there is none.
  double bestRateBut(std::size_t source) const;

 private:
  struct Health {
    bool failed = false;
    double rate = 0;       // bytes a second a transfer of it got, smoothed; 0 while unknown
    unsigned running = 0;  // transfers on it now
  };
  const std::vector<std::string> m_bases;
  mutable std::mutex m_mutex;
  std::vector<Health> m_health;  // guarded by m_mutex, one for each base
};

}  // namespace pullkit
