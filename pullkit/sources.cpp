#include "pullkit/sources.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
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
    case FetchFailure::TooLarge:
      return true;
    default:
      return false;
  }
}

bool fitAnswer(long code, const std::optional<std::string>& contentType) noexcept {
  if (!isSuccess(code)) return false;
  if (!contentType) return true;
  std::string_view type = *contentType;
  type = type.substr(0, type.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  constexpr std::string_view HTML = "text/html";
  return !std::equal(type.begin(), type.end(), HTML.begin(), HTML.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

void Refusals::add(std::size_t source, std::exception_ptr refusal, int weight) {
  if (!has(source)) m_sources.push_back(source);
  if (!m_most || weight > m_weight) {
    m_most = std::move(refusal);
    m_weight = weight;
  }
}

bool Refusals::has(std::size_t source) const noexcept {
  return std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end();
}

void Refusals::rethrowMostTelling() const {
  if (m_most) std::rethrow_exception(m_most);
}

void putLast(std::vector<std::size_t>& sources, std::size_t source) {
  std::erase(sources, source);
  sources.push_back(source);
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

std::vector<std::size_t> Sources::plan(bool probe, const std::vector<std::size_t>& last,
                                       Clock::time_point now,
                                       const std::vector<std::size_t>& without) {
  std::lock_guard lock(m_mutex);
  for (Health& h : m_health) settle(h, now);
  std::vector<std::size_t> order(m_bases.size());
  std::iota(order.begin(), order.end(), 0);
  std::erase_if(order, [&](std::size_t source) {
    return std::find(without.begin(), without.end(), source) != without.end();
  });
  // Healthy before failed; then (when it may) one not measured and idle, to learn its rate;
  // then by rate; then (when it may probe) the less busy, so that sources not told apart yet
  // share the downloads; then the order given, so that requests that must not probe (the
  // manifest and its signature) go where the others go.
  const auto rank = [&](std::size_t source) {
    const Health& h = m_health[source];
    const int unknown = probe && !h.rate && h.running == 0 ? 0 : 1;
    // 0 for a source not in `last`, else its place there from 1.
    const auto found = std::find(last.begin(), last.end(), source);
    const std::ptrdiff_t lastAt = found == last.end() ? 0 : found - last.begin() + 1;
    return std::tuple{lastAt, h.failed, unknown, -h.rate.value_or(0), probe ? h.running : 0};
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
