#include "pullkit/sources.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace pullkit {

namespace {

// A source that falls idle before a window ends is measured by the part of it only when its
// transfers carried this much: fewer bytes say more about round trips than about a rate.
constexpr std::uint64_t MEASURED_BYTES = 256 * 1024;

}  // namespace

bool otherSourceMayMend(const FetchError& error) noexcept {
  switch (error.failure()) {
    case FetchFailure::Resolve:
    case FetchFailure::Connect:
    case FetchFailure::ConnectionLost:
    case FetchFailure::MalformedAnswer:
    case FetchFailure::Tls:
    case FetchFailure::RedirectLoop:
    case FetchFailure::RedirectScheme:
      return true;
    default:
      return false;
  }
}

Sources::Sources(std::vector<std::string> bases)
    : m_bases(std::move(bases)), m_health(m_bases.size()) {}

std::optional<std::pair<std::size_t, std::string>> Sources::split(std::string_view url) const {
  for (std::size_t source = 0; source < m_bases.size(); ++source) {
    if (url.starts_with(m_bases[source])) {
      return std::pair{source, std::string(url.substr(m_bases[source].size()))};
    }
  }
  return std::nullopt;
}

void Sources::settle(Health& h, Clock::time_point now) {
  if (h.running > 0 && now - h.windowFrom >= WINDOW) measure(h, now);
}

void Sources::measure(Health& h, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - h.windowFrom).count();
  const double sample = static_cast<double>(h.windowBytes) / seconds;
  h.rate = h.rate ? (*h.rate + sample) / 2 : sample;
  h.best = std::max(h.best, *h.rate);
  h.windowBytes = 0;
  h.windowFrom = now;
}

void Sources::enter(Health& h, Clock::time_point now) {
  // A source's idle time is not its slowness: a window begins with its first transfer.
  if (h.running++ == 0) {
    h.windowBytes = 0;
    h.windowFrom = now;
  }
}

std::vector<std::size_t> Sources::plan(bool probe, std::optional<std::size_t> last,
                                       Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  for (Health& h : m_health) settle(h, now);
  std::vector<std::size_t> order(m_bases.size());
  std::iota(order.begin(), order.end(), 0);
  // Healthy before failed; then (when it may) one not measured and idle, to learn its rate;
  // then by rate; then (when it may probe) the less busy, so that sources not told apart yet
  // share the downloads; then the order given, so that requests that must not probe (the
  // manifest and its signature) go where the others go.
  const auto rank = [&](std::size_t source) {
    const Health& h = m_health[source];
    const int unknown = probe && !h.rate && h.running == 0 ? 0 : 1;
    return std::tuple{source == last, h.failed, unknown, -h.rate.value_or(0),
                      probe ? h.running : 0};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  if (!order.empty()) enter(m_health[order.front()], now);
  return order;
}

void Sources::ended(std::size_t source, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  Health& h = m_health.at(source);
  settle(h, now);
  if (h.running == 0 || --h.running > 0) return;
  // The source falls idle: a shorter window still measures it when it carried enough bytes.
  if (h.windowBytes >= MEASURED_BYTES && now > h.windowFrom) measure(h, now);
}

void Sources::moved(std::size_t source, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  enter(m_health.at(source), now);
}

void Sources::failed(std::size_t source) {
  std::lock_guard lock(m_mutex);
  m_health.at(source).failed = true;
}

void Sources::received(std::size_t source, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  Health& h = m_health.at(source);
  settle(h, now);
  h.windowBytes += bytes;
}

bool Sources::hasFailed(std::size_t source) const {
  std::lock_guard lock(m_mutex);
  return m_health.at(source).failed;
}

bool Sources::farSlower(std::size_t source, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  for (Health& h : m_health) settle(h, now);
  const double own = m_health.at(source).rate.value_or(0);
  for (std::size_t other = 0; other < m_health.size(); ++other) {
    const Health& h = m_health[other];
    if (other != source && !h.failed && h.rate && *h.rate > own * 4) return true;
  }
  return false;
}

bool Sources::fellAway(std::size_t source, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  Health& h = m_health.at(source);
  settle(h, now);
  return h.rate && *h.rate * 4 < h.best;
}

}  // namespace pullkit
