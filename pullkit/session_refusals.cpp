// The session's answer to streams an HTTP/2 server refuses: fewer streams at once, and HTTP/1.1
// once libcurl gave up sending one again.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "pullkit/session.h"
#include "pullkit/session_transfer.h"

namespace pullkit {

namespace {

// Streams on one HTTP/2 connection at once before any was refused (libcurl's own bound), and how
// often they are halved at most while refusals go on: a burst of them halves them once.
constexpr long FIRST_STREAMS = 100;
constexpr std::chrono::seconds HALVED_AT_MOST_EVERY{1};

// The scheme and authority of an address that was checked: what stands before its path.
std::string hostOf(const std::string& url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", authority + 3));
}

}  // namespace

bool Session::spokenOverHttp1(const std::string& url) const {
  return !m_http1Hosts.empty() && m_http1Hosts.contains(hostOf(url));
}

bool Session::afterRefusal(Transfer& transfer) {
  if (transfer.http1 || transfer.request.http1) return false;
  fewerStreams();
  m_http1Hosts.insert(hostOf(transfer.url));
  transfer.http1 = true;
  transfer.freshNext = true;
  try {
    open(transfer, transfer.position);  // fails at once when the deadline has passed
  } catch (...) {
    finish(transfer, std::current_exception());
  }
  return true;
}

void Session::fewerStreams() {
  const Clock::time_point now = Clock::now();
  if (m_streams != 0 && now - m_streamsHalved < HALVED_AT_MOST_EVERY) return;
  m_streamsHalved = now;
  m_streams = std::max(1L, (m_streams == 0 ? FIRST_STREAMS : m_streams) / 2);
  curl_multi_setopt(m_multi->handle, CURLMOPT_MAX_CONCURRENT_STREAMS, m_streams);
}

}  // namespace pullkit
