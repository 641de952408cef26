// What the session keeps of one transfer, and its multi handle; shared by the session's files
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pullkit/http.h"
#include "pullkit/session.h"

namespace pullkit {

// The session's libcurl multi handle, which carries every transfer; its connection bounds.
struct Session::Multi {
  CURLM* handle = nullptr;
  explicit Multi(std::size_t connections);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
};

// Wakes the session's thread, to see a transfer's stop.
struct WakeSession {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

struct Session::Transfer {
  std::string url;
  Bounds bounds;
  std::vector<std::string> headers;  // sent after "User-Agent" with every request
  Receiver* receiver = nullptr;      // none once cancelled
  std::optional<std::stop_callback<WakeSession>> onStop;
  http::Opener opener;
  http::Request request;  // of the hop under way
  std::optional<long> redirected;
  std::unique_ptr<http::Answer> answer;       // of the hop under way; owned by the session's thread
  std::optional<Clock::time_point> deadline;  // of the whole transfer, all tries together
  std::uint64_t asked = 0;                    // the offset the try under way asked for
  std::uint64_t position = 0;                 // bytes of the file the receiver holds
  std::uint64_t triedFrom = 0;                // the position when the try under way began
  bool begun = false;                         // the receiver has been told of the try's answer
  int resumes = 0;
  bool startedOver = false;  // a 416 that proved nothing started it over without a range
  // Tries of the request under way that failed before its answer, and when the first began; a
  // transient failure waits for retryAt before the same request goes again on a fresh connection.
  int tries = 0;
  Clock::time_point firstTry;
  std::optional<Clock::time_point> retryAt;
  std::string validator;  // of the last answer whose body was taken
  int setbacks = 0;       // tries that failed and were followed by another, of every hop
  // Under the session's sources: the address below the base, the sources in the order it tries
  // them, and where in that order it is; `counted` while Sources counts it on its source.
  std::optional<std::string> path;
  std::vector<std::size_t> plan;
  std::size_t planAt = 0;
  std::size_t firstTurns = 0;  // the length of the plan it was given: first turns before that
  std::optional<std::size_t> source;  // the source its address is under, if any
  bool counted = false;
  bool http1 = false;               // sent over HTTP/1.1 after an HTTP/2 failure
  bool freshNext = false;           // the next request goes on a connection of its own
  Clock::time_point onSourceSince;  // when it came to the source it is on
  bool ended = false;
  std::exception_ptr failure;
};

}  // namespace pullkit
