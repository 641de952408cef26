// The HTTP road of pullkit: requests, answers on the session's multi handle, and the client chain
// with its redirect and error handlers. Internal to pullkit; callers use pullkit.h and session.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"
#include "pullkit/transfers.h"

namespace pullkit::http {

using pullkit::Headers;

// Initialises libcurl once for the process; every user of a handle calls it first.
void ensureCurl();

struct Request {
  std::string url;
  std::vector<std::string> headers;     // "Name: value" lines, sent with every hop
  std::vector<std::string> visited;     // addresses requested earlier in this redirect chain
  std::optional<std::size_t> maxBytes;  // the body bound of every answer in the chain
  // When the whole chain must have ended, and the length it was given (for messages).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds deadlineLength{};
  bool deadlineGrows = false;   // see Bounds
  std::size_t headerBytes = 0;  // header bytes of the answers earlier in the chain
  Transport transport;
  bool freshConnection = false;  // a connection of its own, never one kept before
  bool http1 = false;            // HTTP/1.1 only, whatever the server offers
};

using Clock = std::chrono::steady_clock;

// How long to wait before trying `request` again after its try number `tried` (1 for the first)
// failed with `error`, the first try having begun at `firstTry`; nullopt when it must not be
// tried again: the failure is not transient, the tries are used up, or the next try would begin
// past the connect limit counted from the first, or past the request's deadline.
std::optional<std::chrono::milliseconds> retryPause(const Request& request, const FetchError& error,
                                                    int tried, Clock::time_point firstTry);

// One HTTP answer to a request, carried on a multi handle its caller runs.
//
// Every answer obeys its request's transport: its header and trailer bytes
// together with those of the answers before it in the chain (TooLarge), a minimum rate averaged
// over the stall time (ConnectionLost; only time spent waiting on the sender counts, never time
// the transfer is held for its reader), and the request's body bound (TooLarge) and deadline
// (TimedOut). A failure is kept: every later check throws it again.
class Answer {
 public:
  // Adds the request to `shared` and returns at once: the caller tells the answer when libcurl
  // reports its transfer done (ended(), found through CURLINFO_PRIVATE), watches its bounds with
  // watch(), and takes its body with arrived() and consumeArrived(). The answer must be destroyed
  // before `shared`. With `shareConnection`, it waits for a connection it can share with other
  // transfers (CURLOPT_PIPEWAIT) rather than opening one of its own. Throws FetchError.
  Answer(const Request& request, CURLM* shared, bool shareConnection = false);
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // On a shared handle: libcurl ended the transfer with `result`.
  void ended(CURLcode result) noexcept;
  // Whether the transfer has ended, well or not.
  bool ended() const noexcept;
  // Counts `waited` as time spent waiting on the sender, then checks the deadline and the rate
  // floor; while the answer holds the sender for its reader (paused()), `waited` counts against
  // neither: the deadline moves on by it. Throws FetchError when one is crossed or a callback
  // failed the transfer.
  void watch(std::chrono::steady_clock::duration waited);
  // Throws the failure that ended the transfer, if it ended with one.
  void failIfFailed();
  // Whether the headers of the final answer (not a 1xx) have arrived.
  bool hasFinalHeaders() const noexcept { return m_headersDone; }
  // Body bytes that arrived and were not yet consumed; valid until the handle is run again.
  std::string_view arrived() const noexcept;
  // Drops what arrived() showed, and lets a held transfer go on. Until then, once more than a
  // buffer's worth has arrived, libcurl holds the sender (CURL_WRITEFUNC_PAUSE).
  void consumeArrived();
  // Body bytes received so far.
  std::uint64_t bodyBytes() const noexcept;
  // Whether the answer holds the sender until its reader has consumed what arrived.
  bool paused() const noexcept { return m_paused; }

  long code() const noexcept { return m_code; }
  // Whether the answer came over HTTP/2.
  bool overHttp2() const noexcept;
  // Connections libcurl made for this request: more than one when it sent the request again
  // itself (an HTTP/2 stream the server refused is sent again on a fresh connection, up to five
  // times, before the transfer fails).
  int connectionsMade() const noexcept;
  // Header and trailer bytes received so far, those of the answers before it included.
  std::size_t headerBytes() const noexcept;
  const std::string& reason() const noexcept { return m_reason; }
  const Headers& headers() const noexcept { return m_headers; }
  // The absolute address a redirect answer names, resolved against the request's address;
  // nullopt when the answer has no "Location" header. Throws FetchError (RedirectScheme) when
  // the header is there but names nothing that can be followed: unparsable, no "//" or no host
  // in its own text, or a scheme other than http or https.
  std::optional<std::string> location() const;
  void recordStatus(long code) noexcept { m_recorded = code; }

  // A response header by name, matched without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  const std::string& url() const noexcept { return m_url; }
  // The status code the redirect and error handlers recorded, if any.
  std::optional<long> status() const noexcept { return m_recorded; }

 private:
  struct Transfer;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  // Sets the transfer's libcurl options from `request`. Throws FetchError (Setup).
  void setOptions(const Request& request, bool shareConnection);
  // Throws TimedOut when the request's deadline has passed at `now`.
  void checkDeadline(std::chrono::steady_clock::time_point now);
  // Throws ConnectionLost when the sender fell below the minimum rate.
  void checkRate();
  // Fails the answer as stalled once its connection has been silent past the silence limit,
  // counting `waited` more of waiting on the sender.
  void checkSilence(Clock::duration waited);
  // Keeps the failure for later reads, and throws it.
  [[noreturn]] void failWith(FetchFailure failure, const std::string& detail);
  // Throws the failure that ended the transfer.
  [[noreturn]] void fail();
  // Why a transfer that ended with libcurl's message `detail` was past what libcurl itself takes
  // of headers, or nullopt when it was not.
  std::optional<std::string> headersPastTheClient(const std::string& detail) const;

  std::unique_ptr<Transfer> m_transfer;
  std::string m_url;
  long m_code = 0;
  std::string m_reason;
  Headers m_headers;
  bool m_headersDone = false;
  std::string m_body;  // received, not yet consumed
  bool m_paused = false;
  std::optional<long> m_recorded;
  std::optional<FetchError> m_error;  // what failed the answer, for every later read
};

// How a redirect answer is followed: the request that comes next in the chain, to the address
// the answer names, with the same headers.
class RedirectHandler {
 public:
  // Throws FetchError for a loop, a chain past the limit, a target that cannot be used or is
  // neither http nor https, and a step from https to http.
  static Request follow(const Request& req, const Answer& answer);
};

// Follows 301 and 302 like the standard handler; the chain then reports the code of its first
// 301 or 302 as its status, whatever the answers after it record.
class SmartRedirectHandler : public RedirectHandler {
 public:
  Request http_error_301(const Request& req, const Answer& answer, std::optional<long>& status);
  Request http_error_302(const Request& req, const Answer& answer, std::optional<long>& status);
};

// Hands every other answer that is not a success back as an ordinary response with its code
// recorded as the status, instead of a failure.
class DefaultErrorHandler {
 public:
  Answer& http_error_default(Answer& fp);
};

// The client chain: the session sends a request and each request a redirect leads to, one after
// another, and takes the answer the chain ends in: a success as it is, any other answer through
// the DefaultErrorHandler. A redirect without "Location" ends the chain like any other answer.
class Opener {
 public:
  // The request that follows `answer` in the chain of `req`, or nullopt when the chain ends in
  // it; then the answer has its status recorded (the chain's first 301 or 302, else the code of
  // an answer that is no success). `redirected` carries the code of the chain's first 301 or 302
  // from hop to hop. Throws FetchError like the handlers.
  std::optional<Request> next(const Request& req, Answer& answer, std::optional<long>& redirected);

 private:
  SmartRedirectHandler m_redirect;
  DefaultErrorHandler m_error;
};

}  // namespace pullkit::http
