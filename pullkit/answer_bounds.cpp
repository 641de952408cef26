// The bounds an answer keeps to while it waits on the sender: the deadline and the rate floor.
#include <algorithm>
#include <string>

#include "pullkit/transfer.h"

namespace pullkit::http {

namespace {

// How finely the rate check remembers what arrived when.
constexpr std::chrono::milliseconds RATE_SAMPLE{100};

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

void RateWindow::add(Clock::duration waited, std::uint64_t received) {
  m_waited += waited;
  if (m_samples.empty() || m_waited - m_samples.back().first >= RATE_SAMPLE) {
    m_samples.emplace_back(m_waited, received);
  }
}

bool RateWindow::tooSlow(Clock::duration window, std::uint64_t needed, std::uint64_t received) {
  if (m_waited < window) return false;
  const Clock::duration start = m_waited - window;
  while (m_samples.size() >= 2 && m_samples[1].first <= start) m_samples.pop_front();
  return received - m_samples.front().second < needed;
}

void Answer::Transfer::takeBounds(const Request& request) {
  const Transport& lim = request.transport;
  maxBytes = request.maxBytes;
  deadline = request.deadline;
  deadlineLength = request.deadlineLength;
  deadlineGrows = request.deadlineGrows;
  headerBytes = request.headerBytes;
  maxHeaderBytes = lim.maxHeaderBytes;
  maxHeaderLine = lim.maxHeaderLine;
  stallWindow = lim.stallTimeout;
  silenceLimit = lim.silenceTimeout;
  minRate = std::max(0L, lim.minRate);
  // Nothing at all over a whole window is a stall, whatever the rate.
  minWindowBytes = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(minRate) *
             static_cast<std::uint64_t>(std::max<std::int64_t>(0, stallWindow.count())) / 1000);
}

std::optional<Clock::time_point> Answer::Transfer::currentDeadline() const {
  if (!deadline || !deadlineGrows || minRate <= 0) return deadline;
  const std::uint64_t allowance = bodyBytes / static_cast<std::uint64_t>(minRate);
  return *deadline +
         std::chrono::seconds(std::min<std::uint64_t>(allowance, std::uint64_t{1} << 40));
}

void Answer::checkDeadline(Clock::time_point now) {
  const Transfer& t = *m_transfer;
  const std::optional<Clock::time_point> deadline = t.currentDeadline();
  if (deadline && now >= *deadline) {
    failWith(FetchFailure::TimedOut,
             "not done within " + millis(t.deadlineLength) +
                 (t.deadlineGrows
                      ? " and one second for every " + std::to_string(t.minRate) + " bytes received"
                      : ""));
  }
}

void Answer::checkRate() {
  Transfer& t = *m_transfer;
  if (t.stallWindow.count() <= 0) return;
  if (t.rate.tooSlow(t.stallWindow, t.minWindowBytes, t.received)) {
    failWith(FetchFailure::ConnectionLost, "stalled: less than " + std::to_string(t.minRate) +
                                               " bytes a second over " + millis(t.stallWindow));
  }
}

void Answer::checkSilence(Clock::duration waited) {
  Transfer& t = *m_transfer;
  if (t.silenceLimit.count() <= 0 || t.done) return;
  if (m_paused) {  // bytes wait for the reader: the sender is not silent
    t.silent = {};
    return;
  }
  if (!t.connected) {
    // Waiting for a connection, or for a stream on one, is not the sender's silence.
    curl_off_t sent = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &sent);
    if (sent <= 0 && t.received == 0) return;
    t.connected = true;
    t.heard = t.received;
    return;
  }
  if (t.received != t.heard) {
    t.heard = t.received;
    t.silent = {};
    return;
  }
  t.silent += waited;
  if (t.silent >= t.silenceLimit) {
    m_error.emplace(FetchFailure::ConnectionLost, m_url,
                    "stalled: nothing received for " + millis(t.silenceLimit), t.received == 0);
    m_error->setStalled();
    throw *m_error;
  }
}

}  // namespace pullkit::http
