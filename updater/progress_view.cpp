/*
 * Folds the update pass's events into running state and turns that state into the text and the
 * gauge value a person sees. onEvent changes the state under the mutex; snapshot() copies it under
 * the same mutex and, only while a download is running, works out bytes, total, speed and time
 * left. The total is the sum of sizes learned file by file, so needs, forget and placed must keep
 * the sums and the file map in step. The text functions read nothing but a snapshot and so need no
 * lock.
 */
#include "updater/progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace updater {

namespace {

using Phase = ProgressSnapshot::Phase;
using namespace std::chrono_literals;

// One decimal below 100 of the unit, none above.
std::string inUnit(double value, const char* unit) {
  char text[32];
  // The limit is where one decimal would round up to 100.0: 99.94 reads "99.9" and 99.95 reads
  // "100".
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

std::string filesText(const ProgressSnapshot& s) {
  return s.others == 0 ? s.name : s.name + " and " + std::to_string(s.others) + " more";
}

std::string bytesText(const ProgressSnapshot& s) {
  std::string text = sizeText(s.bytes);
  if (s.total) text += " of " + sizeText(*s.total);
  return text;
}

std::string downloadText(const ProgressSnapshot& s) {
  std::string text = "Updating " + filesText(s) + ": ";
  // snapshot() still fills in speed and time left while reconnecting, but from samples that reach
  // back before the loss, so they are left out here.
  if (s.reconnecting) return text + "the connection was lost, trying again; " + bytesText(s);
  text += bytesText(s);
  if (s.bytesPerSecond) text += ", " + speedText(*s.bytesPerSecond);
  if (s.total && s.left) text += ", " + timeLeftText(*s.left);
  return text;
}

// The essentials first: the bytes of the total and the time left, then the speed and the names.
std::string briefDownloadText(const ProgressSnapshot& s) {
  if (s.reconnecting) return "Connection lost, trying again: " + bytesText(s) + ", " + filesText(s);
  std::string text = bytesText(s);
  if (s.total && s.left) text += ", " + timeLeftText(*s.left);
  if (s.bytesPerSecond) text += ", " + speedText(*s.bytesPerSecond);
  return text + ", " + filesText(s);
}

std::string checkingText(const ProgressSnapshot& s, bool essentialsFirst) {
  if (s.files == 0) return "Checking for updates";
  // checked goes up with each Checked or Skipped event and has no cap of its own; the min keeps
  // the text from saying "13 of 12".
  std::string text = "Checking game files: " + countText(std::min(s.checked, s.files)) + " of " +
                     countText(s.files);
  if (s.readName.empty()) return text;
  const std::string read = sizeText(s.readBytes) + " of " + sizeText(s.readSize);
  return text + (essentialsFirst ? ", " + read + " of " + s.readName
                                 : ", reading " + s.readName + ": " + read);
}

}  // namespace

ProgressView::ProgressView(Clock clock) : m_clock(std::move(clock)) {
  // Calling an empty std::function throws, so the default is set here, before sample() can call
  // the clock.
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

void ProgressView::onEvent(const PassEvent& event) {
  std::lock_guard lock(m_mutex);
  std::visit(Overloaded{
                 [this](const event::Checking&) {
                   // A pass begins: the sums, the samples and the file map of the pass before must
                   // all go, or they would count in this one's total and speed.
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
                   m.step = 0;
                   m.setbacks = 0;
                   m.lostAt = 0;
                   m.now.reconnecting = false;
                   // received() counts nothing of the next event towards the speed. A download
                   // carried on from 40 MiB would otherwise seem to have brought them in an
                   // instant.
                   m.firstReceived = true;
                 },
                 [this](const event::Received& e) { received(e); },
                 [this](const event::Found& e) {
                   // What a download ahead brings is known better than what the look-ahead saw.
                   if (e.size || !m.files.contains(e.name)) needs(e.name, e.size);
                 },
                 [this](const event::Ahead& e) { ahead(e); },
                 [this](const event::Reading& e) {
                   // A small read leaves readName alone; the name of a large one stays until
                   // Checked or Skipped clears it.
                   if (e.total < LARGE_READ) return;
                   m.now.readName = e.name;
                   m.now.readBytes = e.bytes;
                   m.now.readSize = e.total;
                 },
                 [this](const event::Placed& e) { placed(e); },
                 [this](const event::AttemptFailed& e) { failed(e); },
                 [this](const event::OutOfDate&) { m.now.phase = Phase::Idle; },
                 [this](const event::Done&) { m.now.phase = Phase::Idle; },
             },
             event);
}

void ProgressView::needs(std::string_view name, std::optional<std::uint64_t> size) {
  // emplace does nothing for a name already there, while the sums below would still grow, so the
  // old entry goes first. A file found without a size counts in unsized; once Received tells 500,
  // unsized falls by one and sized grows by 500.
  forget(name);
  m.files.emplace(name, size);
  if (size) {
    m.sized += *size;
  } else {
    ++m.unsized;
  }
}

// Takes back exactly what needs added, so the unsigned sums cannot wrap. An unknown name changes
// nothing, which lets callers forget a file twice.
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
    // A download that starts over counts from 0 again.
    counted = e.bytes >= m.step ? e.bytes - m.step : e.bytes;
  }
  m.firstReceived = false;
  // One more setback means the connection was lost. Lost at 700 bytes, the download counts as
  // reconnecting until more than 700 are told; hearing 700 again does not end it.
  if (e.setbacks > m.setbacks) {
    m.now.reconnecting = true;
    m.lostAt = e.bytes;
  } else if (e.bytes > m.lostAt) {
    m.now.reconnecting = false;
  }
  m.setbacks = e.setbacks;
  // Set only after the difference above has been taken from the old value.
  m.step = e.bytes;
  m.now.phase = Phase::Downloading;
  m.now.name = e.name;
  sample(counted);
}

void ProgressView::ahead(const event::Ahead& e) {
  // A download just started ahead may continue a kept temporary: its bytes make no speed.
  const bool started = e.downloads > m.now.others;
  // A figure lower than the last counts as 0, since the unsigned difference would wrap.
  const std::uint64_t counted = !started && e.bytes > m.aheadBytes ? e.bytes - m.aheadBytes : 0;
  m.now.others = e.downloads;
  m.aheadBytes = e.bytes;
  sample(counted);
}

void ProgressView::placed(const event::Placed& e) {
  const auto found = m.files.find(e.name);
  // A known size moves from sized to placed, so the total holds still: with placed 100 and sized
  // 300, a file of 80 gives 180 and 220, 400 both times. Without a size, the bytes received stand
  // in, so step is cleared only afterwards.
  m.placed += found != m.files.end() && found->second ? *found->second : m.step;
  forget(e.name);
  m.step = 0;
  m.now.phase = Phase::Checking;
}

void ProgressView::failed(const event::AttemptFailed& e) {
  if (!e.again) forget(e.name);  // given up: its bytes are not needed any more
  // The bytes of the failed attempt leave the count, while a file to be tried again keeps its size
  // in the total.
  m.step = 0;
  m.now.phase = e.again ? Phase::Retrying : Phase::Checking;
  m.now.name = e.name;
  m.now.fault = e.fault;
}

void ProgressView::sample(std::uint64_t counted) {
  m.counted += counted;
  const auto now = m_clock();
  // Samples hold the running sum, so two of them give a speed. The oldest goes only when the next
  // one is itself a full window old: of samples at 0, 2, 4 and 7 s, only the first is dropped at 7
  // s. Two always stay, even after a long lull.
  m.samples.push_back({now, m.counted});
  while (m.samples.size() > 2 && now - m.samples[1].at >= SPEED_WINDOW) m.samples.pop_front();
}

std::optional<double> ProgressView::speed() const {
  if (m.samples.size() < 2) return std::nullopt;
  const std::chrono::duration<double> span = m.samples.back().at - m.samples.front().at;
  // Also keeps two samples of the same instant from dividing by zero.
  if (span < 1s) return std::nullopt;
  return static_cast<double>(m.samples.back().bytes - m.samples.front().bytes) / span.count();
}

ProgressSnapshot ProgressView::snapshot() const {
  std::lock_guard lock(m_mutex);
  ProgressSnapshot s = m.now;
  if (s.phase != Phase::Downloading) return s;
  s.bytes = m.placed + m.step + m.aheadBytes;
  // One file of unknown size is enough to leave the total out. The max keeps it from falling below
  // the bytes received, so the subtraction for the time left cannot wrap.
  if (m.unsized == 0) s.total = std::max(s.bytes, m.placed + m.sized);
  s.bytesPerSecond = speed();
  const bool steady = m.samples.size() >= 2 && m.samples.back().at - m.samples.front().at >= STEADY;
  if (steady && s.total && s.bytesPerSecond && *s.bytesPerSecond > 0) {
    const double rest = static_cast<double>(*s.total - s.bytes);
    // Rounded up: 1000 bytes at 300 a second give 4 seconds.
    s.left = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(rest / *s.bytesPerSecond)));
  }
  return s;
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024;
  // 1,048,064 bytes are 1023.5 KiB, so they are divided once more and read "1.0 MiB". GiB is the
  // last unit: 2 TiB read "2048 GiB".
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
  // Goes from the end, so a comma put in does not shift the places still to come: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string timeLeftText(std::chrono::seconds left) {
  if (left < 60s) return "less than a minute left";
  // Rounds to the nearest minute: 89 s give 1, 90 s give 2. 3570 s give 60 and so pass on to the
  // hours, where they read "about 1 hour left".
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
      return checkingText(s, essentialsFirst);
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
    // With a total of 0 the quotient would be NaN or infinite, and the min would turn either into
    // 1.0, a full gauge.
    if (!s.total || *s.total == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(s.bytes) / static_cast<double>(*s.total));
  }
  if (s.phase == Phase::Checking && s.files > 0) {
    return static_cast<double>(std::min(s.checked, s.files)) / static_cast<double>(s.files);
  }
  return std::nullopt;
}

}  // namespace updater
