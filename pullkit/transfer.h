// What an Answer holds of its libcurl transfer: the handles, the bounds taken from its request
// and what has arrived so far. Internal to pullkit.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "pullkit/curl_options.h"
#include "pullkit/http.h"

namespace pullkit::http {

inline constexpr long BODY_PIECE = 256 * 1024;  // the largest piece libcurl hands over at once
// What an answer buffers ahead of its receiver before it holds the sender. Pausing costs libcurl a
// copy of the held piece, so the buffer takes several pieces.
inline constexpr std::size_t BODY_BUFFER = 1024 * 1024;

// What arrived over how much time spent waiting on the sender, sampled every 100 ms or so,
// reaching back a little more than one window.
class RateWindow {
 public:
  void add(Clock::duration waited, std::uint64_t received);
  // Whether fewer than `needed` bytes arrived over the last `window` of waiting.
  bool tooSlow(Clock::duration window, std::uint64_t needed, std::uint64_t received);

 private:
  Clock::duration m_waited{};
  std::deque<std::pair<Clock::duration, std::uint64_t>> m_samples{{Clock::duration{}, 0}};
};

struct Answer::Transfer {
  CURLM* multi = nullptr;  // the caller's, which runs it
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
  char errorText[CURL_ERROR_SIZE] = {};
  int socketError = 0;  // why the last socket libcurl asked for could not be made (errno)
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The bounds of this answer, taken from its request.
  std::optional<std::size_t> maxBytes;
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds deadlineLength{};
  bool deadlineGrows = false;
  std::size_t maxHeaderBytes = 0;
  std::size_t maxHeaderLine = 0;
  std::chrono::milliseconds stallWindow{};
  std::uint64_t minWindowBytes = 0;  // what must arrive in each stall window
  long minRate = 0;

  // Headers of every answer of the chain so far (1xx too), and trailers.
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;   // body bytes taken
  std::uint64_t received = 0;  // both, for the rate
  RateWindow rate;
  std::chrono::milliseconds silenceLimit{};
  bool connected = false;    // the request has been sent on a connection
  std::uint64_t heard = 0;   // `received` when the silence began
  Clock::duration silent{};  // waiting on the sender since anything last arrived

  // Takes the bounds of `request` and of its transport.
  void takeBounds(const Request& request);
  // When the fetch must have ended, as far as the body has come.
  std::optional<Clock::time_point> currentDeadline() const;

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy.get());
  }
};

}  // namespace pullkit::http
