// pullkit: the launcher's only road to the network.
//
// fetch() reads a source to its end and returns the content with the answer's metadata;
// pullKit() only opens it and hands back a stream. A source is an http or https address,
// "-" for standard input, the name of a local file, an open stream, or literal text.
// HTTP error answers are results (their body is the content, their code the status), not
// failures; redirects are followed, and a first 301 or 302 is reported as the status. Each HTTP
// call is one transfer of a session of its own (session.h), so that no connection outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace pullkit {

// The default agent text.
inline constexpr const char* USER_AGENT = "Pullkit/1.0 +https://www.talvori.example/pullkit";

// A field that is present may still have no value: etag and lastmodified are present for every
// HTTP answer, with a value only when the answer carried the header.
using MaybeValue = std::optional<std::string>;

struct FetchResult {
  std::string data;                        // always present: everything read, as bytes
  std::optional<MaybeValue> etag;          // present when the source carried response headers
  std::optional<MaybeValue> lastmodified;  // likewise
  std::optional<std::string> url;          // the address finally requested, for HTTP answers
  std::optional<long> status;              // the recorded status, else 200, for HTTP answers
};

// Whether an HTTP answer's code is a success (2xx): the one rule of pullkit and its users.
constexpr bool isSuccess(long code) noexcept { return code >= 200 && code < 300; }

// Why a fetch failed.
enum class FetchFailure {
  BadAddress,       // an http address the client cannot use (no host name, say)
  Resolve,          // the host name could not be resolved
  Connect,          // refused, unreachable, or no connection within the connect limit
  ConnectionLost,   // lost while sending or receiving, cut short, or stalled past the limit
  MalformedAnswer,  // not well-formed HTTP
  Tls,              // TLS handshake failed or the certificate did not verify
  RedirectLoop,     // a redirect chain that loops or runs past the limit
  RedirectScheme,   // a redirect to an unusable address, to a scheme other than http or https,
                    // or from https to http
  TooLarge,         // the content, or the answer's headers and trailers, past their bound
                    // ("headers too large" when it is the headers)
  TimedOut,         // the fetch's deadline passed before the content was read
  Read,             // a local file, standard input or a caller's stream failed while read
  Setup,            // the HTTP client refused a setting of the request (out of memory, say)
  Stopped,          // the caller's stop (Bounds::stop) was requested before the fetch ended
  OutOfFiles,       // no socket or file could be opened: the process holds as many as it may
};

// Every failure of pullkit: says what failed and where.
class FetchError : public std::runtime_error {
 public:
  // `transient`: the transport failed before any byte of the answer arrived, in a way another
  // connection may mend (refused, reset, a stream reset or GOAWAY, TLS cut off, nothing sent),
  // or later (no file was left to open).
  FetchError(FetchFailure failure, std::string where, const std::string& detail,
             bool transient = false);
  FetchFailure failure() const noexcept { return m_failure; }
  const std::string& where() const noexcept { return m_where; }
  bool transient() const noexcept { return m_transient; }
  // A ConnectionLost because the sender went silent past Transport::silenceTimeout.
  bool stalled() const noexcept { return m_stalled; }
  // A failure of the HTTP/2 layer: a stream or connection error (another protocol may mend it).
  bool http2() const noexcept { return m_http2; }
  // An HTTP/2 request whose stream the server refused (REFUSED_STREAM) each time libcurl sent it
  // on a fresh connection, until libcurl gave up: the server did not process it.
  bool refused() const noexcept { return m_refused; }
  void setStalled() noexcept { m_stalled = true; }
  void setHttp2() noexcept { m_http2 = true; }
  void setRefused() noexcept { m_refused = true; }

 private:
  FetchFailure m_failure;
  std::string m_where;
  bool m_transient;
  bool m_stalled = false;
  bool m_http2 = false;
  bool m_refused = false;
};

// An open source, read from its start to its end. Streams over HTTP answers also carry
// headers, an address and possibly a recorded status.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  SourceStream() = default;
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  // Reads up to `size` bytes into `buffer`; returns 0 only at the end. Throws FetchError.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Releases the source. Reading after close is an error; closing twice does nothing.
  virtual void close() = 0;

  // Whether the stream carries response headers at all.
  virtual bool hasHeaders() const { return false; }
  // A response header by name, matched without regard to case.
  virtual std::optional<std::string> header(const std::string& /*name*/) const {
    return std::nullopt;
  }
  // The stream's address, if it carries one.
  virtual std::optional<std::string> url() const { return std::nullopt; }
  // The status code recorded by a redirect or error handler, if any.
  virtual std::optional<long> status() const { return std::nullopt; }
  // For an HTTP answer: the code of the answer that ended the redirect chain (the page's own
  // code, whatever status() reports).
  virtual std::optional<long> finalCode() const { return std::nullopt; }
};

// How the client talks to servers: the same for every request the launcher makes; the
// launcher's settings hold one, tests shorten it.
struct Transport {
  std::chrono::milliseconds connectTimeout{15'000};  // name lookup and connect
  // Under a session's sources, while another source is left to try: a source that cannot be
  // reached in this long is passed over (the last one gets connectTimeout).
  std::chrono::milliseconds connectTimeoutBeforeNext{5'000};
  // A transfer that receives less than minRate bytes a second, averaged over stallTimeout,
  // fails like a lost connection.
  std::chrono::milliseconds stallTimeout{30'000};
  long minRate = 1024;
  // A transfer that has its connection and then receives nothing at all (headers or body) for
  // this long is stalled: it fails like a lost connection (FetchError::stalled()). 0: never.
  std::chrono::milliseconds silenceTimeout{10'000};
  // A session transfer that has been this long on its source, while another source was measured
  // at over four times its rate, moves to the next source where it stopped (when it holds
  // nothing, or may continue elsewhere: Bounds::continueElsewhere), or starts over there
  // (Bounds::startOverElsewhere). 0: never.
  std::chrono::milliseconds slowSourceAfter{3'000};
  std::size_t maxFetchBytes = std::size_t{256} << 20;  // what fetch() holds in memory
  // Headers and trailers of every answer of one fetch, redirects included, together. Below what
  // libcurl takes in one HTTP/2 header block (128 KiB), so that both protocols keep to it.
  std::size_t maxHeaderBytes = 128'000;
  // One header or trailer line ("name: value" and its line end). Over HTTP/2 nghttp2 takes no
  // longer field: it ends the connection, and libcurl reports an empty reply.
  std::size_t maxHeaderLine = 65'536;
  // A request whose transport fails before any byte of its answer arrived (FetchError::transient)
  // is tried again on a fresh connection: `tries` times in all, after a pause of `retryPause`
  // that doubles from one try to the next, while the first try began less than connectTimeout
  // ago and the call's deadline leaves room.
  int tries = 3;
  std::chrono::milliseconds retryPause{500};
  int maxRedirects = 10;  // hops in one chain
  std::string caFile;     // trusted certificates for https; empty means the system's
};

// What one call allows: a longer body fails with TooLarge when it is read, and the whole fetch
// (from the request to the end of the body, every redirect included) fails with TimedOut when it
// runs past the deadline; the transport it talks with.
struct Bounds {
  std::optional<std::size_t> maxBytes;
  std::optional<std::chrono::milliseconds> deadline;
  // The deadline moves one second later for every transport.minRate bytes of body received, so
  // a sender that keeps above the rate floor is never cut off, while maxBytes still bounds the
  // whole time. Header bytes do not move it.
  bool deadlineGrows = false;
  Transport transport = {};
  // Once requested, a fetch() or pullKit() call, a read of what it opened, or a session transfer
  // ends at once with FetchFailure::Stopped, wherever it waits (name lookup, connection, answer,
  // body, the pause before another try).
  std::stop_token stop = {};
  // A session transfer whose connection is lost after body bytes arrived continues where it
  // stopped (see Transfers::start); false: it fails there, as a fetch() or pullKit() call does.
  bool resume = true;
  // A session transfer of an address under the session's sources (see Session) may be served by
  // any of them; false keeps it to the source its address names. When it moves to another
  // source, it continues from what its receiver holds (bytes of this try, or kept from an
  // earlier one) with `continueElsewhere` (the caller checks the whole body by its own digests),
  // else starts over; such a transfer may also be sent to a source not measured yet, to learn
  // its rate (see Sources::plan).
  bool otherSources = true;
  bool continueElsewhere = false;
  // Under the session's sources, for a transfer that does not continue elsewhere: it moves from
  // a crawling source all the same, starting over on the next one (an answer that must come whole
  // from one source and costs little to fetch again, such as the manifest). Such a transfer
  // also takes a source whose rate has fallen to under a quarter of what it was measured at
  // before as crawling, since nothing may be measured of the others yet.
  bool startOverElsewhere = false;
  // Under the session's sources: these sources (by number) are tried after all the others for
  // this transfer, in this order, as those whose bytes of the file failed the caller's check
  // before (see putLast()).
  std::vector<std::size_t> lastSources = {};
  // Under the session's sources: the sources (by number) this transfer is never sent to, such as
  // those whose answer to it was refused before. At least one must be left.
  std::vector<std::size_t> notFrom = {};
  // Under the session's sources, more than one: an answer that is no fit answer (fitAnswer():
  // an error status, or a page declared as HTML) leaves the transfer to the next source as a 5xx
  // does; when it is the last source's, it holds, and the receiver is told (Receiver::servedBy).
  bool fitAnswersOnly = false;
  // Under the session's sources, for an answer that must come whole from one source in a time of
  // its own (the server list): each source the transfer moves to gets the whole deadline anew, one
  // that runs past it leaves the transfer to the next as one that fails, and one that went silent
  // (FetchError::stalled()) on its first turn is asked once more after all the others, as it may
  // be slow rather than gone. Those in lastSources have had their first turn: they earn no other.
  bool eachSourceInTurn = false;
};

// Opens a source without reading it. A text source is tried in this order: "-" is standard
// input; an address with the scheme http or https (any letter case) is requested over HTTP
// with "User-Agent" always and the two conditional headers when non-empty; a local file that
// can be opened is read; any other text is itself the content.
// Throws FetchError when an HTTP request fails (see FetchFailure).
std::unique_ptr<SourceStream> pullKit(const std::string& source,
                                      const std::optional<std::string>& etag = std::nullopt,
                                      const std::optional<std::string>& lastmodified = std::nullopt,
                                      const std::string& agent = USER_AGENT,
                                      const Bounds& bounds = {});
// A caller's open stream is returned unchanged.
std::unique_ptr<SourceStream> pullKit(std::unique_ptr<SourceStream> source,
                                      const std::optional<std::string>& etag = std::nullopt,
                                      const std::optional<std::string>& lastmodified = std::nullopt,
                                      const std::string& agent = USER_AGENT);

// Opens the source with pullKit, reads it whole, closes it (also a caller's stream or standard
// input) and returns the content with the metadata the stream carries.
// Throws FetchError, also when the content exceeds bounds.transport.maxFetchBytes.
FetchResult fetch(const std::string& source, const std::optional<std::string>& etag = std::nullopt,
                  const std::optional<std::string>& last_modified = std::nullopt,
                  const std::string& agent = USER_AGENT, const Bounds& bounds = {});
FetchResult fetch(std::unique_ptr<SourceStream> source,
                  const std::optional<std::string>& etag = std::nullopt,
                  const std::optional<std::string>& last_modified = std::nullopt,
                  const std::string& agent = USER_AGENT, const Transport& transport = {});

// A stream over a std::istream the caller hands over; close() destroys it.
std::unique_ptr<SourceStream> streamOf(std::unique_ptr<std::istream> in);

}  // namespace pullkit
