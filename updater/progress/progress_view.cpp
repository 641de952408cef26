#include "updater/progress/progress_view.h"

#include <algorithm>
#include <cmath>

namespace updater {

namespace {

using Phase = ProgressSnapshot::Phase;
using namespace std::chrono_literals;

}  // namespace

ProgressView::ProgressView(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

void ProgressView::onEvent(const PassEvent& event) {
  std::lock_guard lock(m_mutex);
  std::visit(Overloaded{
                 [this](const event::Checking&) {
                   m = {};
                   m.now.phase = Phase::Checking;
                 },
                 [this](const event::ManifestTaken& e) { m.now.files = e.files; },
                 [this](const event::Checked& e) {
                   ++m.now.checked;
                   m.now.readName.clear();
                   if (!e.stale) forget(e.name);  // found stale ahead, but current at its turn
                   // A retry is told until its file's turn comes.
                   if (m.now.phase != Phase::Retrying || e.name == m.now.name) {
                     m.now.phase = Phase::Checking;
                   }
                 },
                 [this](const event::Skipped&) {
                   ++m.now.checked;
                   m.now.readName.clear();
                 },
                 // The download is told from its first bytes on, with its size.
                 [this](const event::Updating& e) {
                   m.now.name = e.name;
                   m.now.again = m.failed.contains(e.name);
                   ++m.display;
                   m.step = 0;
                   m.setbacks = 0;
                   m.lostAt = 0;
                   m.now.reconnecting = false;
                   m.firstReceived = true;
                 },
                 [this](const event::Received& e) { received(e); },
                 [this](const event::Found& e) {
                   // What a download ahead brings is known better than what the look-ahead saw.
                   if (e.size || !m.files.contains(e.name)) needs(e.name, e.size);
                 },
                 [this](const event::Ahead& e) { ahead(e); },
                 [this](const event::Reading& e) {
                   if (e.total < LARGE_READ) return;
                   m.now.readName = e.name;
                   m.now.readBytes = e.bytes;
                   m.now.readSize = e.total;
                 },
                 [this](const event::Placed& e) { placed(e); },
                 [this](const event::AttemptFailed& e) { failed(e); },
                 [this](const event::OutOfDate&) { m.now.phase = Phase::Idle; },
                 [this](const event::Done&) { m.now.phase = Phase::Ended; },
             },
             event);
}

void ProgressView::needs(std::string_view name, std::optional<std::uint64_t> size) {
  forget(name);
  m.files.emplace(name, size);
  if (size) {
    m.sized += *size;
  } else {
    ++m.unsized;
  }
}

void ProgressView::forget(std::string_view name) {
  const auto found = m.files.find(name);
  if (found == m.files.end()) return;
  if (found->second) {
    m.sized -= *found->second;
  } else {
    --m.unsized;
  }
  m.files.erase(found);
}

void ProgressView::received(const event::Received& e) {
  needs(e.name, e.total);  // a patch counts by its own bytes
  std::uint64_t counted = 0;
  if (!m.firstReceived) {
    // A download that starts over counts from 0 again, and is told as tried again.
    counted = e.bytes >= m.step ? e.bytes - m.step : e.bytes;
    if (e.bytes < m.step && !m.now.again) {
      m.now.again = true;
      ++m.display;
    }
  }
  m.firstReceived = false;
  if (e.setbacks > m.setbacks) {
    m.now.reconnecting = true;
    m.lostAt = e.bytes;
  } else if (e.bytes > m.lostAt) {
    m.now.reconnecting = false;
  }
  m.setbacks = e.setbacks;
  m.step = e.bytes;
  m.now.phase = Phase::Downloading;
  m.now.name = e.name;
  sample(counted);
}

void ProgressView::ahead(const event::Ahead& e) {
  // A download just started ahead may continue a kept temporary: its bytes make no speed.
  const bool started = e.downloads > m.aheadDownloads;
  const std::uint64_t counted = !started && e.bytes > m.aheadBytes ? e.bytes - m.aheadBytes : 0;
  m.aheadDownloads = e.downloads;
  m.aheadBytes = e.bytes;
  sample(counted);
}

void ProgressView::placed(const event::Placed& e) {
  const auto found = m.files.find(e.name);
  m.placed += found != m.files.end() && found->second ? *found->second : m.step;
  forget(e.name);
  if (const auto failed = m.failed.find(e.name); failed != m.failed.end()) m.failed.erase(failed);
  m.step = 0;
  m.now.phase = Phase::Checking;
}

void ProgressView::failed(const event::AttemptFailed& e) {
  if (e.again) {
    m.failed.emplace(e.name);
  } else {
    forget(e.name);  // given up: its bytes are not needed any more
    ++m.now.givenUp;
  }
  m.step = 0;
  m.now.phase = e.again ? Phase::Retrying : Phase::Checking;
  m.now.name = e.name;
  m.now.fault = e.fault;
}

void ProgressView::sample(std::uint64_t counted) {
  m.counted += counted;
  const auto now = m_clock();
  m.samples.push_back({now, m.counted});
  while (m.samples.size() > 2 && now - m.samples[1].at >= SPEED_WINDOW) m.samples.pop_front();
}

std::optional<double> ProgressView::speed() const {
  if (m.samples.size() < 2) return std::nullopt;
  const std::chrono::duration<double> span = m.samples.back().at - m.samples.front().at;
  if (span < 1s) return std::nullopt;
  return static_cast<double>(m.samples.back().bytes - m.samples.front().bytes) / span.count();
}

ProgressSnapshot ProgressView::snapshot() const {
  std::lock_guard lock(m_mutex);
  ProgressSnapshot s = m.now;
  if (s.phase != Phase::Downloading) return s;
  s.bytes = m.placed + m.step + m.aheadBytes;
  // The bytes go down when a download ahead reaches its step (it leaves the bytes ahead before
  // its own are told), or when one ahead fails: only a file tried again starts anew.
  if (!s.again || m.flooredDisplay == m.display) s.bytes = std::max(s.bytes, m.floor);
  m.flooredDisplay = m.display;
  m.floor = s.bytes;
  s.others = m.files.size() - (m.files.contains(s.name) ? 1 : 0);
  if (m.unsized == 0) s.total = std::max(s.bytes, m.placed + m.sized);
  s.bytesPerSecond = speed();
  const bool steady = m.samples.size() >= 2 && m.samples.back().at - m.samples.front().at >= STEADY;
  if (steady && s.total && s.bytesPerSecond && *s.bytesPerSecond > 0) {
    const double rest = static_cast<double>(*s.total - s.bytes);
    s.left = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(rest / *s.bytesPerSecond)));
  }
  return s;
}

}  // namespace updater
