// An answer: one easy handle in the multi handle its caller runs.
#include <algorithm>
#include <limits>
#include <new>

#include "pullkit/address.h"
#include "pullkit/transfer.h"

namespace pullkit::http {

namespace {

// Where no certificate file is given, OpenSSL on Windows has none of its own to read: libcurl
// loads the system's certificate store into it instead. Elsewhere OpenSSL's own file is the
// system's.
#if defined(_WIN32)
constexpr bool SYSTEM_CERTIFICATE_STORE = true;
#else
constexpr bool SYSTEM_CERTIFICATE_STORE = false;
#endif

}  // namespace

Answer::Answer(const Request& request, CURLM* shared, bool shareConnection)
    : m_transfer(std::make_unique<Transfer>()), m_url(request.url) {
  ensureCurl();
  checkAddress(request.url);
  Transfer& t = *m_transfer;
  t.multi = shared;
  if (t.multi == nullptr || !t.easy) throw std::bad_alloc();

  t.takeBounds(request);
  checkDeadline(Clock::now());  // an earlier hop may have used it up

  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(t.requestHeaders.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    t.requestHeaders.release();
    t.requestHeaders.reset(next);
  }
  setOptions(request, shareConnection);

  if (const CURLMcode rc = curl_multi_add_handle(t.multi, t.easy.get()); rc != CURLM_OK) {
    throw FetchError(FetchFailure::Setup, m_url, curl_multi_strerror(rc));
  }
  t.added = true;
}

void Answer::setOptions(const Request& request, bool shareConnection) {
  Transfer& t = *m_transfer;
  const Transport& lim = request.transport;
  CURL* h = t.easy.get();
  const auto set = [&](CURLoption option, auto value) { setOption(h, option, value, m_url); };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, t.requestHeaders.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, BODY_PIECE);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connectTimeout.count()));
  // A name lookup past the connect limit is reported at once; without this, cleaning up the
  // handle would wait for the resolver thread, which may take minutes.
  set(CURLOPT_QUICK_EXIT, 1L);
  // No CURLOPT_LOW_SPEED_*: libcurl judges a speed averaged over the last seconds of wall-clock
  // time, paused ones included, so a pause for a slow reader drags it down. The rate is checked
  // in watch() instead, where time the transfer is held does not count.
  if (t.maxBytes) {  // rejects at once a body whose announced length is past the bound
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                       *t.maxBytes, std::numeric_limits<curl_off_t>::max())));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  long sslOptions = 0;
  if (!lim.caFile.empty()) {
    set(CURLOPT_CAINFO, lim.caFile.c_str());
  } else if (SYSTEM_CERTIFICATE_STORE) {
    sslOptions |= CURLSSLOPT_NATIVE_CA;
  }
  set(CURLOPT_ERRORBUFFER, t.errorText);
  // Through a proxy, an https request first opens a tunnel with CONNECT; the proxy's answer to
  // that is not the server's and must not reach onHeader (its blank line would end the headers).
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Answer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Answer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  // Sockets are made here, to learn why one could not be (libcurl keeps no such errno).
  set(CURLOPT_OPENSOCKETFUNCTION, &Answer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  if (shareConnection && !request.http1) set(CURLOPT_PIPEWAIT, 1L);
  if (request.freshConnection) set(CURLOPT_FRESH_CONNECT, 1L);
  if (request.http1) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Its connections kept apart from those of HTTP/2 transfers to the same server: libcurl 7.88
    // puts an HTTP/2 transfer (sending a refused stream again, say) on an HTTP/1.1 connection in
    // use as if it could multiplex, and hands each transfer the other's answer. A connection is
    // taken only with the same TLS options: this one, which only Schannel reads (OpenSSL does
    // no revocation checks), sets them apart.
    sslOptions |= CURLSSLOPT_REVOKE_BEST_EFFORT;
  }
  if (sslOptions != 0) set(CURLOPT_SSL_OPTIONS, sslOptions);
}

Answer::~Answer() = default;

void Answer::ended(CURLcode result) noexcept {
  m_transfer->done = true;
  m_transfer->result = result;
}

void Answer::watch(Clock::duration waited) {
  Transfer& t = *m_transfer;
  if (m_error) throw *m_error;
  t.rate.add(m_paused ? Clock::duration{} : waited, t.received);  // held: not the sender's time
  if (m_paused && t.deadline) *t.deadline += waited;              // nor against the deadline
  if (t.done) return;
  checkDeadline(Clock::now());
  checkRate();
  checkSilence(waited);
}

void Answer::failIfFailed() {
  if (m_error) throw *m_error;
  if (m_transfer->done && m_transfer->result != CURLE_OK) fail();
  if (m_transfer->done && !m_headersDone) {
    throw FetchError(FetchFailure::MalformedAnswer, m_url, "the answer carried no status line");
  }
}

bool Answer::ended() const noexcept { return m_transfer->done; }

bool Answer::overHttp2() const noexcept {
  long version = 0;
  curl_easy_getinfo(m_transfer->easy.get(), CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0;
}

int Answer::connectionsMade() const noexcept {
  // Connections, not sockets: one connection may take a socket for each address of its host
  // it tries (one refusing, say) before one answers.
  long made = 0;
  curl_easy_getinfo(m_transfer->easy.get(), CURLINFO_NUM_CONNECTS, &made);
  return static_cast<int>(made);
}

std::string_view Answer::arrived() const noexcept { return m_body; }

void Answer::consumeArrived() {
  m_body.clear();
  if (m_paused) {
    m_paused = false;
    curl_easy_pause(m_transfer->easy.get(), CURLPAUSE_CONT);  // may hand over the held piece
  }
}

std::uint64_t Answer::bodyBytes() const noexcept { return m_transfer->bodyBytes; }

std::size_t Answer::headerBytes() const noexcept { return m_transfer->headerBytes; }

std::optional<std::string> Answer::header(const std::string& name) const {
  return headerOf(m_headers, name);
}

std::optional<std::string> Answer::location() const {
  std::optional<std::string> named = header("Location");
  if (!named) return std::nullopt;
  return redirectTarget(m_url, *named);
}

}  // namespace pullkit::http
