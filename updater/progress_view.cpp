#include "updater/progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace updater {

namespace {

using Phase = ProgressSnapshot::Phase;
using namespace std::chrono_literals;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// One decimal below 100 of the unit, none above.
std::string inUnit(double value, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, unit);
  return text;
}

std::string speedText(double bytesPerSecond) {
  return sizeText(static_cast<std::uint64_t>(bytesPerSecond)) + "/s";
}

std::string faultText(event::Fault fault) {
  switch (fault) {
    case event::Fault::Mismatch:
      return "the download was not right";
    case event::Fault::TooLong:
      return "the download was too long";
    case event::Fault::Refused:
      return "the server refused it";
  }
  return {};
}

std::string downloadText(const ProgressSnapshot& s) {
  std::string text = "Updating " + s.name + ": " + sizeText(s.bytes);
  if (s.total) text += " of " + sizeText(*s.total);
  if (s.bytesPerSecond) text += ", " + speedText(*s.bytesPerSecond);
  if (s.total && s.left) text += ", " + timeLeftText(*s.left);
  return text;
}

// The essentials first: the bytes of the total and the time left, then the speed and the name.
std::string briefDownloadText(const ProgressSnapshot& s) {
  std::string text = sizeText(s.bytes);
  if (s.total) text += " of " + sizeText(*s.total);
  if (s.total && s.left) text += ", " + timeLeftText(*s.left);
  if (s.bytesPerSecond) text += ", " + speedText(*s.bytesPerSecond);
  return text + ", " + s.name;
}

}  // namespace

ProgressView::ProgressView(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

void ProgressView::onEvent(const PassEvent& event) {
  std::lock_guard lock(m_mutex);
  std::visit(Overloaded{
                 [this](const event::Checking&) {
                   m_now = {};
                   m_now.phase = Phase::Checking;
                 },
                 [this](const event::ManifestTaken& e) { m_now.files = e.files; },
                 [this](const event::Checked& e) {
                   ++m_now.checked;
                   // A retry is told until its file's turn comes.
                   if (m_now.phase != Phase::Retrying || e.name == m_now.name) {
                     m_now.phase = Phase::Checking;
                   }
                 },
                 [this](const event::Skipped&) { ++m_now.checked; },
                 // The download is told from its first bytes on, with its size.
                 [this](const event::Updating& e) {
                   m_now.name = e.name;
                   m_now.bytes = 0;
                   m_now.total.reset();
                   m_firstReceived = true;
                 },
                 [this](const event::Received& e) { received(e); },
                 [this](const event::Placed&) { m_now.phase = Phase::Checking; },
                 [this](const event::AttemptFailed& e) {
                   m_now.phase = e.again ? Phase::Retrying : Phase::Checking;
                   m_now.name = e.name;
                   m_now.fault = e.fault;
                 },
                 [this](const event::OutOfDate&) { m_now.phase = Phase::Idle; },
                 [this](const event::Done&) { m_now.phase = Phase::Idle; },
             },
             event);
}

void ProgressView::received(const event::Received& e) {
  const bool sameDownload = m_now.phase == Phase::Downloading && e.name == m_now.name;
  if (m_firstReceived || !sameDownload) {
    // What arrived before (a download started ahead) came at no known time: not counted.
  } else {
    // A download that starts over counts from 0 again.
    m_passBytes += e.bytes >= m_now.bytes ? e.bytes - m_now.bytes : e.bytes;
  }
  m_firstReceived = false;
  m_now.phase = Phase::Downloading;
  m_now.name = e.name;
  m_now.bytes = e.bytes;
  m_now.total = e.total;
  const auto now = m_clock();
  m_samples.push_back({now, m_passBytes});
  while (m_samples.size() > 2 && now - m_samples[1].at >= SPEED_WINDOW) m_samples.pop_front();
}

std::optional<double> ProgressView::speed() const {
  if (m_samples.size() < 2) return std::nullopt;
  const std::chrono::duration<double> span = m_samples.back().at - m_samples.front().at;
  if (span < 1s) return std::nullopt;
  return static_cast<double>(m_samples.back().bytes - m_samples.front().bytes) / span.count();
}

ProgressSnapshot ProgressView::snapshot() const {
  std::lock_guard lock(m_mutex);
  ProgressSnapshot s = m_now;
  if (s.phase != Phase::Downloading) return s;
  s.bytesPerSecond = speed();
  const bool steady = m_samples.size() >= 2 && m_samples.back().at - m_samples.front().at >= STEADY;
  if (steady && s.total && s.bytesPerSecond && *s.bytesPerSecond > 0) {
    const double rest = static_cast<double>(*s.total - std::min(*s.total, s.bytes));
    s.left = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(rest / *s.bytesPerSecond)));
  }
  return s;
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // A value that would show as 1024 of a unit shows as 1.0 of the next.
  while (unit + 1 < std::size(UNITS) && value >= 1023.5) {
    value /= 1024;
    ++unit;
  }
  return inUnit(value, UNITS[unit]);
}

std::string countText(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string timeLeftText(std::chrono::seconds left) {
  if (left < 60s) return "less than a minute left";
  const auto minutes = (left.count() + 30) / 60;
  if (minutes == 1) return "about 1 minute left";
  if (minutes < 60) return "about " + std::to_string(minutes) + " minutes left";
  const auto hours = (left.count() + 1800) / 3600;
  return hours == 1 ? "about 1 hour left" : "about " + std::to_string(hours) + " hours left";
}

std::string statusText(const ProgressSnapshot& s, bool essentialsFirst) {
  switch (s.phase) {
    case Phase::Idle:
      return {};
    case Phase::Checking:
      if (s.files == 0) return "Checking for updates";
      return "Checking game files: " + countText(std::min(s.checked, s.files)) + " of " +
             countText(s.files);
    case Phase::Downloading:
      return essentialsFirst ? briefDownloadText(s) : downloadText(s);
    case Phase::Retrying:
      return essentialsFirst ? "Trying again: " + faultText(s.fault) + ", " + s.name
                             : "Trying " + s.name + " again: " + faultText(s.fault);
  }
  return {};
}

std::optional<double> progressFraction(const ProgressSnapshot& s) {
  if (s.phase == Phase::Downloading) {
    if (!s.total || *s.total == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(s.bytes) / static_cast<double>(*s.total));
  }
  if (s.phase == Phase::Checking && s.files > 0) {
    return static_cast<double>(std::min(s.checked, s.files)) / static_cast<double>(s.files);
  }
  return std::nullopt;
}

}  // namespace updater
