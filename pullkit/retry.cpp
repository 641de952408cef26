// When a request is tried again after a transient failure of its transport.
#include <algorithm>

#include "pullkit/http.h"

namespace pullkit::http {

std::optional<std::chrono::milliseconds> retryPause(const Request& request, const FetchError& error,
                                                    int tried, Clock::time_point firstTry) {
  const Transport& lim = request.transport;
  if (!error.transient() || tried >= lim.tries || tried < 1) return std::nullopt;
  // Doubles with each failed try: 500 ms gives 500, then 1000. The check for tried < 1 keeps the
  // shift from going negative, and the cap of 16 keeps it within an int.
  const std::chrono::milliseconds pause = lim.retryPause * (1 << std::min(tried - 1, 16));
  const Clock::time_point next = Clock::now() + pause;
  // Judges when the next try would begin, not the present moment, so no pause is spent on a try
  // that would start too late.
  if (next - firstTry >= lim.connectTimeout) return std::nullopt;
  if (request.deadline && next >= *request.deadline) return std::nullopt;
  return pause;
}

}  // namespace pullkit::http
