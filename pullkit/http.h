// The HTTP road of pullkit: requests, answers as pull streams, and the client chain with its
// redirect and error handlers. Internal to pullkit; callers use pullkit.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"

namespace pullkit::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  std::stop_token stop;  // see Bounds::stop; a transfer on a caller's multi handle ignores it
};

using Clock = std::chrono::steady_clock;

// How long to wait before trying `request` again after its try number `tried` (1 for the first)
// failed with `error`, the first try having begun at `firstTry`; nullopt when it must not be
// tried again: the failure is not transient, the tries are used up, or the next try would begin
// past the connect limit counted from the first, or past the request's deadline.
std::optional<std::chrono::milliseconds> retryPause(const Request& request, const FetchError& error,
                                                    int tried, Clock::time_point firstTry);

// One HTTP answer whose headers have arrived; its body is read as the caller reads.
//
// Every answer obeys its request's transport: its header and trailer bytes
// together with those of the answers before it in the chain (TooLarge), a minimum rate averaged
// over the stall time (ConnectionLost; only time spent waiting on the sender counts, never time the
// reader takes), and the request's body bound (TooLarge) and deadline (TimedOut). A failure is
// kept: every later read throws it again. A transfer on a multi handle of its own ends as soon as
// the request's stop is requested (Stopped), wherever it waits.
class Answer : public SourceStream {
 public:
  // Sends the request and waits for the answer's headers. Throws FetchError.
  explicit Answer(const Request& request);
  // Adds the request to `shared`, a multi handle its caller runs, and returns at once: the
  // caller tells the answer when libcurl reports its transfer done (ended(), found through
  // CURLINFO_PRIVATE), watches its bounds with watch(), and takes its body with arrived() and
  // consumeArrived() instead of read(). The answer must be destroyed before `shared`. With
  // `shareConnection`, it waits for a connection it can share with other transfers
  // (CURLOPT_PIPEWAIT) rather than opening one of its own. Throws FetchError.
  Answer(const Request& request, CURLM* shared, bool shareConnection = false);
  ~Answer() override;

  // On a shared handle: libcurl ended the transfer with `result`.
  void ended(CURLcode result) noexcept;
  // Whether the transfer has ended, well or not.
  bool ended() const noexcept;
  // Counts `waited` as time spent waiting on the sender, then checks the deadline and the rate
  // floor. Throws FetchError when one is crossed or a callback failed the transfer.
  void watch(std::chrono::steady_clock::duration waited);
  // Throws the failure that ended the transfer, if it ended with one.
  void failIfFailed();
  // Whether the headers of the final answer (not a 1xx) have arrived.
  bool hasFinalHeaders() const noexcept { return m_headersDone; }
  // Body bytes that arrived and were not yet consumed; valid until the handle is run again.
  std::string_view arrived() const noexcept;
  // Drops what arrived() showed, and lets a held transfer go on.
  void consumeArrived();
  // Body bytes received so far.
  std::uint64_t bodyBytes() const noexcept;

  long code() const noexcept { return m_code; }
  // Whether the answer came over HTTP/2.
  bool overHttp2() const noexcept;
  // Connections libcurl made for this request: more than one when it sent the request again
  // itself (an HTTP/2 stream the server refused is sent again on a fresh connection, up to five
  // times, before the transfer fails).
  int connectionsMade() const noexcept;
  // Header and trailer bytes received so far, those of the answers before it included (0 once
  // closed).
  std::size_t headerBytes() const noexcept;
  const std::string& reason() const noexcept { return m_reason; }
  const Headers& headers() const noexcept { return m_headers; }
  // The absolute address a redirect answer names, resolved against the request's address;
  // nullopt when the answer has no "Location" header. Throws FetchError (RedirectScheme) when
  // the header is there but names nothing that can be followed: unparsable, no "//" or no host
  // in its own text, or a scheme other than http or https.
  std::optional<std::string> location() const;
  void recordStatus(long code) noexcept { m_recorded = code; }

  std::size_t read(char* buffer, std::size_t size) override;
  void close() override;
  bool hasHeaders() const override { return true; }
  std::optional<std::string> header(const std::string& name) const override;
  std::optional<std::string> url() const override { return m_url; }
  std::optional<long> status() const override { return m_recorded; }
  std::optional<long> finalCode() const override { return m_code; }

 private:
  struct Transfer;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  // Sets the transfer's libcurl options from `request`. Throws FetchError (Setup).
  void setOptions(const Request& request, bool shareConnection);
  // Runs libcurl's multi handle once and notes whether the transfer ended.
  void perform();
  // Runs the transfer until `ready()` holds or the transfer ends, waiting on its sockets.
  template <class Ready>
  void runUntil(Ready ready);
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
  std::string m_body;  // received, read from m_bodyPos on
  std::size_t m_bodyPos = 0;
  char* m_target = nullptr;  // the buffer of a read waiting for the transfer, if any
  std::size_t m_targetSize = 0;
  std::size_t m_targetFilled = 0;
  bool m_paused = false;
  std::optional<long> m_recorded;
  std::optional<FetchError> m_error;  // what failed the answer, for every later read
};

using Response = std::unique_ptr<Answer>;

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
  Response http_error_default(Response fp);
};

// The client chain: sends a request and each request a redirect leads to, one after another,
// and hands back the answer the chain ends in: a success as it is, any other answer through the
// DefaultErrorHandler. A redirect without "Location" ends the chain like any other answer.
class Opener {
 public:
  // Opens every hop through openRetrying().
  Response open(Request req);
  // Sends one hop's request and waits for its answer's headers; a transient failure is tried
  // again on a fresh connection as retryPause() allows; the pause ends early with FetchError
  // (Stopped) when the request's stop is requested. A request whose HTTP/2 stream was refused
  // until libcurl gave up (FetchError::refused()) is sent once more over HTTP/1.1 first, not
  // counted as a try.
  static Response openRetrying(const Request& req);
  // The request that follows `answer` in the chain of `req`, or nullopt when the chain ends in
  // it; then the answer has its status recorded. `redirected` carries the code of the chain's
  // first 301 or 302 from hop to hop. Throws FetchError like the handlers.
  std::optional<Request> next(const Request& req, Answer& answer, std::optional<long>& redirected);

 private:
  SmartRedirectHandler m_redirect;
  DefaultErrorHandler m_error;
};

}  // namespace pullkit::http
