#include "pullkit/sources.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace pullkit {

namespace {

// A body shorter than this says more about round trips than about a source's rate.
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

std::vector<std::size_t> Sources::plan(bool probe) {
  std::lock_guard lock(m_mutex);
  std::vector<std::size_t> order(m_bases.size());
  std::iota(order.begin(), order.end(), 0);
  // Healthy before failed; then (when it may) one not measured and idle, to learn its rate;
  // then by rate, the order given breaking ties.
  const auto rank = [&](std::size_t source) {
    const Health& h = m_health[source];
    const int unknown = probe && h.rate == 0 && h.running == 0 ? 0 : 1;
    return std::tuple{h.failed, unknown, -h.rate};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  if (!order.empty()) ++m_health[order.front()].running;
  return order;
}

void Sources::ended(std::size_t source) {
  std::lock_guard lock(m_mutex);
  Health& h = m_health.at(source);
  if (h.running > 0) --h.running;
}

void Sources::moved(std::size_t source) {
  std::lock_guard lock(m_mutex);
  ++m_health.at(source).running;
}

void Sources::failed(std::size_t source) {
  std::lock_guard lock(m_mutex);
  m_health.at(source).failed = true;
}

void Sources::served(std::size_t source, std::uint64_t bytes,
                     std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  if (bytes < MEASURED_BYTES || seconds <= 0) return;
  const double rate = static_cast<double>(bytes) / seconds;
  std::lock_guard lock(m_mutex);
  Health& h = m_health.at(source);
  h.rate = h.rate == 0 ? rate : (h.rate + rate) / 2;
}

bool Sources::hasFailed(std::size_t source) const {
  std::lock_guard lock(m_mutex);
  return m_health.at(source).failed;
}

double Sources::bestRateBut(std::size_t source) const {
  std::lock_guard lock(m_mutex);
  double best = 0;
  for (std::size_t other = 0; other < m_health.size(); ++other) {
    if (other != source && !m_health[other].failed) best = std::max(best, m_health[other].rate);
  }
  return best;
}

}  // namespace pullkit
