// Trying a request again after a transient failure of its transport.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "pullkit/http.h"

namespace pullkit::http {

namespace {

// Lets `pause` pass; false when `stop` is requested first.
bool waitOut(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any nothing;
  std::unique_lock lock(mutex);
  nothing.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::optional<std::chrono::milliseconds> retryPause(const Request& request, const FetchError& error,
                                                    int tried, Clock::time_point firstTry) {
  const Transport& lim = request.transport;
  if (!error.transient() || tried >= lim.tries || tried < 1) return std::nullopt;
  const std::chrono::milliseconds pause = lim.retryPause * (1 << std::min(tried - 1, 16));
  const Clock::time_point next = Clock::now() + pause;
  if (next - firstTry >= lim.connectTimeout) return std::nullopt;
  if (request.deadline && next >= *request.deadline) return std::nullopt;
  return pause;
}

Response Opener::openRetrying(const Request& req) {
  const Clock::time_point firstTry = Clock::now();
  Request attempt = req;
  for (int tried = 1;; ++tried) {
    try {
      return std::make_unique<Answer>(attempt);
    } catch (const FetchError& error) {
      // Refused until libcurl gave up sending it again: not processed, and not a try; once
      // more over HTTP/1.1, where no stream is refused.
      if (error.refused() && !attempt.http1) {
        attempt.http1 = true;
        attempt.freshConnection = true;
        --tried;
        continue;
      }
      const std::optional<std::chrono::milliseconds> pause =
          retryPause(attempt, error, tried, firstTry);
      if (!pause) throw;
      if (!waitOut(*pause, attempt.stop)) throw FetchError(FetchFailure::Stopped, attempt.url, {});
      attempt.freshConnection = true;
    }
  }
}

}  // namespace pullkit::http
