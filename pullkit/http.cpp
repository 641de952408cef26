#include "pullkit/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include "busy/busy.h"
#include "pullkit/scheme.h"

namespace pullkit::http {

namespace {

constexpr long BODY_PIECE = 256 * 1024;  // the largest piece libcurl hands over at once
// What an answer buffers ahead of its reader before it holds the sender. Pausing costs libcurl a
// copy of the held piece, so the buffer takes several pieces.
constexpr std::size_t BODY_BUFFER = 1024 * 1024;
// How finely the rate check remembers what arrived when.
constexpr std::chrono::milliseconds RATE_SAMPLE{100};
// The most of a hostile text that goes into a message.
constexpr std::size_t QUOTED_TEXT = 200;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The one mapping of what libcurl says to what failed. `connected`: the answer had begun.
FetchFailure failureOf(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_FILESIZE_EXCEEDED:
      return FetchFailure::TooLarge;
    case CURLE_UNKNOWN_OPTION:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
      return FetchFailure::Setup;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return connected ? FetchFailure::MalformedAnswer : FetchFailure::BadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FetchFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FetchFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? FetchFailure::ConnectionLost : FetchFailure::Connect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FetchFailure::MalformedAnswer;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FetchFailure::Tls;
    default:
      return FetchFailure::ConnectionLost;
  }
}

// Whether libcurl's `code` tells of a transport that failed in a way another connection may
// mend, when nothing of the answer has arrived: refused, reset or closed before the answer (over
// HTTP/2 a stream the closing connection leaves unanswered ends as a partial file), a stream reset
// or GOAWAY, a TLS connection cut off.
bool transientCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Sets one option of a transfer. Throws FetchError (Setup) naming `url` when libcurl refuses it.
template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value, const std::string& url) {
  if (const CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK) {
    throw FetchError(failureOf(rc, false), url,
                     "option " + std::to_string(option) + ": " + curl_easy_strerror(rc));
  }
}

// The host that an address names in its own text: what follows "//", up to the path, without
// user info and port. `rest` is the address after its scheme's ":", or a network-path reference.
// nullopt when `rest` does not begin with "//".
std::optional<std::string_view> hostInText(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// What is wrong with the text of an address that has a scheme, or nullopt: it must have "//"
// right after the scheme's ":" and a host after that. (libcurl's parser takes "http:/host/x" and
// "http:///host/x" for "http://host/x".)
std::optional<std::string> textProblem(std::string_view url) {
  std::size_t colon = url.find(':');
  std::optional<std::string_view> host =
      hostInText(colon == std::string_view::npos ? url : url.substr(colon + 1));
  if (!host) return "no \"//\" after the scheme";
  if (host->empty()) return "the address names no host";
  return std::nullopt;
}

// A hostile text made fit for a message: cut short, control characters replaced.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text.substr(0, QUOTED_TEXT)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  if (text.size() > QUOTED_TEXT) out += "...";
  return out + "\"";
}

// Checks that an http or https address names a host the client can use.
void checkAddress(const std::string& url) {
  if (std::optional<std::string> problem = textProblem(url)) {
    throw FetchError(FetchFailure::BadAddress, url, *problem);
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw FetchError(FetchFailure::BadAddress, url, curl_url_strerror(rc));
  }
  char* host = nullptr;
  CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  bool empty = rc != CURLUE_OK || host == nullptr || *host == '\0';
  curl_free(host);
  if (empty) throw FetchError(FetchFailure::BadAddress, url, "the address names no host");
}

bool httpScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// What arrived over how much time spent waiting on the sender, sampled every RATE_SAMPLE or so,
// reaching back a little more than one window.
class RateWindow {
 public:
  void add(Clock::duration waited, std::uint64_t received) {
    m_waited += waited;
    if (m_samples.empty() || m_waited - m_samples.back().first >= RATE_SAMPLE) {
      m_samples.emplace_back(m_waited, received);
    }
  }
  // Whether fewer than `needed` bytes arrived over the last `window` of waiting.
  bool tooSlow(Clock::duration window, std::uint64_t needed, std::uint64_t received) {
    if (m_waited < window) return false;
    const Clock::duration start = m_waited - window;
    while (m_samples.size() >= 2 && m_samples[1].first <= start) m_samples.pop_front();
    return received - m_samples.front().second < needed;
  }

 private:
  Clock::duration m_waited{};
  std::deque<std::pair<Clock::duration, std::uint64_t>> m_samples{{Clock::duration{}, 0}};
};

}  // namespace

void ensureCurl() { static CurlGlobal global; }

struct Answer::Transfer {
  // Its own multi handle, or none when it runs on a caller's (`multi` then points to that one).
  std::unique_ptr<CURLM, MultiDeleter> ownMulti;
  CURLM* multi = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
  char errorText[CURL_ERROR_SIZE] = {};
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

  bool finished() const { return done && result == CURLE_OK; }

  // When the fetch must have ended, as far as the body has come.
  std::optional<Clock::time_point> currentDeadline() const {
    if (!deadline || !deadlineGrows || minRate <= 0) return deadline;
    const std::uint64_t allowance = bodyBytes / static_cast<std::uint64_t>(minRate);
    return *deadline +
           std::chrono::seconds(std::min<std::uint64_t>(allowance, std::uint64_t{1} << 40));
  }

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy.get());
  }
};

Answer::Answer(const Request& request) : Answer(request, nullptr) {
  runUntil([this] { return m_headersDone; });
  if (m_transfer->done && m_transfer->result != CURLE_OK) fail();
  if (!m_headersDone) {
    throw FetchError(FetchFailure::MalformedAnswer, m_url, "the answer carried no status line");
  }
}

Answer::Answer(const Request& request, CURLM* shared, bool shareConnection)
    : m_transfer(std::make_unique<Transfer>()), m_url(request.url) {
  ensureCurl();
  checkAddress(request.url);
  Transfer& t = *m_transfer;
  if (shared == nullptr) {
    t.ownMulti.reset(curl_multi_init());
    shared = t.ownMulti.get();
  }
  t.multi = shared;
  if (t.multi == nullptr || !t.easy) throw std::bad_alloc();

  const Transport& lim = request.transport;
  t.maxBytes = request.maxBytes;
  t.deadline = request.deadline;
  t.deadlineLength = request.deadlineLength;
  t.deadlineGrows = request.deadlineGrows;
  t.headerBytes = request.headerBytes;
  t.maxHeaderBytes = lim.maxHeaderBytes;
  t.maxHeaderLine = lim.maxHeaderLine;
  t.stallWindow = lim.stallTimeout;
  t.minRate = std::max(0L, lim.minRate);
  // Nothing at all over a whole window is a stall, whatever the rate.
  t.minWindowBytes = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(t.minRate) *
             static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.stallWindow.count())) / 1000);
  checkDeadline(Clock::now());  // an earlier hop may have used it up

  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(t.requestHeaders.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    t.requestHeaders.release();
    t.requestHeaders.reset(next);
  }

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
  // in runUntil() instead, where only time spent waiting on the sender counts.
  if (t.maxBytes) {  // rejects at once a body whose announced length is past the bound
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                       *t.maxBytes, std::numeric_limits<curl_off_t>::max())));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!lim.caFile.empty()) set(CURLOPT_CAINFO, lim.caFile.c_str());
  set(CURLOPT_ERRORBUFFER, t.errorText);
  set(CURLOPT_HEADERFUNCTION, &Answer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Answer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  if (shareConnection) set(CURLOPT_PIPEWAIT, 1L);
  if (request.freshConnection) set(CURLOPT_FRESH_CONNECT, 1L);

  if (const CURLMcode rc = curl_multi_add_handle(t.multi, h); rc != CURLM_OK) {
    throw FetchError(FetchFailure::Setup, m_url, curl_multi_strerror(rc));
  }
  t.added = true;
}

void Answer::ended(CURLcode result) noexcept {
  m_transfer->done = true;
  m_transfer->result = result;
}

void Answer::watch(Clock::duration waited) {
  Transfer& t = *m_transfer;
  if (m_error) throw *m_error;
  t.rate.add(waited, t.received);
  if (t.done) return;
  checkDeadline(Clock::now());
  checkRate();
}

void Answer::failIfFailed() {
  if (m_error) throw *m_error;
  if (m_transfer->done && m_transfer->result != CURLE_OK) fail();
  if (m_transfer->done && !m_headersDone) {
    throw FetchError(FetchFailure::MalformedAnswer, m_url, "the answer carried no status line");
  }
}

bool Answer::ended() const noexcept { return m_transfer->done; }

std::string_view Answer::arrived() const noexcept {
  return std::string_view(m_body).substr(m_bodyPos);
}

void Answer::consumeArrived() {
  m_body.clear();
  m_bodyPos = 0;
  if (m_paused) {
    m_paused = false;
    curl_easy_pause(m_transfer->easy.get(), CURLPAUSE_CONT);  // may hand over the held piece
  }
}

std::uint64_t Answer::bodyBytes() const noexcept { return m_transfer->bodyBytes; }

Answer::~Answer() = default;

std::size_t Answer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& a = *static_cast<Answer*>(self);
  Transfer& t = *a.m_transfer;
  const std::size_t length = size * count;
  t.headerBytes += length;
  t.received += length;
  if (t.headerBytes > t.maxHeaderBytes) {  // a short count stops the transfer
    a.m_error.emplace(FetchFailure::TooLarge, a.m_url,
                      "headers too large: headers and trailers past " +
                          std::to_string(t.maxHeaderBytes) + " bytes");
    return 0;
  }
  if (length > t.maxHeaderLine) {
    a.m_error.emplace(
        FetchFailure::TooLarge, a.m_url,
        "headers too large: a line past " + std::to_string(t.maxHeaderLine) + " bytes");
    return 0;
  }
  if (a.m_headersDone) return length;  // a trailer: counted, not kept

  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer begins (after 1xx, or the first one)
    a.m_headers.clear();
    a.m_reason.clear();
    a.m_code = 0;
    std::size_t codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      std::string_view rest = line.substr(codeStart + 1);
      std::size_t codeEnd = rest.find(' ');
      std::string codeText(rest.substr(0, codeEnd));
      a.m_code = std::strtol(codeText.c_str(), nullptr, 10);
      if (codeEnd != std::string_view::npos) a.m_reason = rest.substr(codeEnd + 1);
    }
  } else if (line.empty()) {
    if (a.m_code >= 200) a.m_headersDone = true;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    a.m_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return length;
}

std::size_t Answer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& a = *static_cast<Answer*>(self);
  Transfer& t = *a.m_transfer;
  const std::size_t length = size * count;
  if (t.maxBytes && length > *t.maxBytes - std::min(*t.maxBytes, t.bodyBytes)) {
    a.m_error.emplace(FetchFailure::TooLarge, a.m_url,
                      "the body is longer than " + std::to_string(*t.maxBytes) + " bytes");
    return 0;  // fails the transfer
  }
  const std::size_t unread = a.m_body.size() - a.m_bodyPos;
  if (unread > 0 && unread + length > BODY_BUFFER) {  // the reader is behind: hold on
    a.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same piece comes again after the pause
  }
  t.bodyBytes += length;
  t.received += length;
  std::size_t taken = 0;
  if (unread == 0 && a.m_target != nullptr) {  // a reader is waiting: straight into its buffer
    taken = std::min(length, a.m_targetSize - a.m_targetFilled);
    std::memcpy(a.m_target + a.m_targetFilled, data, taken);
    a.m_targetFilled += taken;
    if (taken == length) return length;
  }
  if (unread == 0) {
    a.m_body.clear();
    a.m_bodyPos = 0;
  }
  a.m_body.append(data + taken, length - taken);
  return length;
}

template <class Ready>
void Answer::runUntil(Ready ready) {
  Transfer& t = *m_transfer;
  // Only time spent in here counts for the rate: the transfer is not paused while it waits here
  // (it pauses only with unread bytes, and then a read is ready), and time the reader takes
  // between reads is not the sender's.
  Clock::time_point last = Clock::now();
  while (!ready() && !t.done) {
    int running = 0;
    if (CURLMcode rc = curl_multi_perform(t.multi, &running); rc != CURLM_OK) {
      failWith(FetchFailure::ConnectionLost, curl_multi_strerror(rc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        t.done = true;
        t.result = msg->data.result;
      }
    }
    const Clock::time_point now = Clock::now();
    t.rate.add(now - last, t.received);
    if (ready() || t.done) break;
    checkDeadline(now);
    checkRate();
    busy::tick();

    last = Clock::now();  // the busy hook's time is not the sender's either
    std::chrono::milliseconds wait = busy::INTERVAL;
    if (const std::optional<Clock::time_point> deadline = t.currentDeadline()) {
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - last),
                        std::chrono::milliseconds(1), wait);
    }
    curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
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

std::size_t Answer::headerBytes() const noexcept {
  return m_transfer ? m_transfer->headerBytes : 0;
}

void Answer::checkRate() {
  Transfer& t = *m_transfer;
  if (t.stallWindow.count() <= 0) return;
  if (t.rate.tooSlow(t.stallWindow, t.minWindowBytes, t.received)) {
    failWith(FetchFailure::ConnectionLost, "stalled: less than " + std::to_string(t.minRate) +
                                               " bytes a second over " + millis(t.stallWindow));
  }
}

void Answer::failWith(FetchFailure failure, const std::string& detail) {
  m_error.emplace(failure, m_url, detail);
  throw *m_error;
}

void Answer::fail() {
  if (m_error) throw *m_error;  // what a callback stopped the transfer for
  const Transfer& t = *m_transfer;
  if (t.result == CURLE_FILESIZE_EXCEEDED && t.maxBytes) {
    failWith(failureOf(t.result, true),
             "the answer announces more than " + std::to_string(*t.maxBytes) + " bytes");
  }
  curl_off_t connectTime = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
  std::string detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(t.result);
  if (std::optional<std::string> why = headersPastTheClient(detail)) {
    failWith(FetchFailure::TooLarge, "headers too large: " + *why);
  }
  const bool nothingArrived = t.received == 0 && m_code == 0;
  m_error.emplace(failureOf(t.result, connectTime > 0 || m_code != 0), m_url, detail,
                  nothingArrived && transientCode(t.result));
  throw *m_error;
}

std::optional<std::string> Answer::headersPastTheClient(const std::string& detail) const {
  // Over HTTP/2, libcurl's own header callback fails (-902) when a header block outgrows its
  // buffer of 128 KiB, which libcurl reports as a failure of the whole connection.
  if (detail.find("nghttp2_session_mem_recv() returned -902") != std::string::npos) {
    return "a header block past what the client takes over HTTP/2 (" + detail + ")";
  }
  // Over HTTP/1.1 libcurl refuses one header line past 100 KiB as if out of memory.
  if (m_transfer->result == CURLE_OUT_OF_MEMORY && !m_headersDone && m_code != 0) {
    return "a header line past what the client takes (" + detail + ")";
  }
  return std::nullopt;
}

std::optional<std::string> Answer::location() const {
  std::optional<std::string> named = header("Location");
  if (!named) return std::nullopt;
  auto unusable = [&](const std::string& why) {
    return FetchError(FetchFailure::RedirectScheme, m_url,
                      "cannot follow Location " + quoted(*named) + ": " + why);
  };
  if (named->empty()) throw unusable("empty");
  // libcurl is lenient with both an absolute target and a network-path reference ("//host/x"):
  // check their own text first.
  if (std::string scheme = schemeOf(*named); !scheme.empty()) {
    if (!httpScheme(scheme)) throw unusable("the scheme is neither http nor https");
    if (std::optional<std::string> problem = textProblem(*named)) throw unusable(*problem);
  } else if (std::optional<std::string_view> host = hostInText(*named); host && host->empty()) {
    throw unusable("the address names no host");
  }

  std::unique_ptr<CURLU, UrlDeleter> resolved(curl_url());
  if (!resolved) throw std::bad_alloc();
  // Setting a relative reference over the request's address resolves it.
  if (CURLUcode rc = curl_url_set(resolved.get(), CURLUPART_URL, m_url.c_str(), 0);
      rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  if (CURLUcode rc = curl_url_set(resolved.get(), CURLUPART_URL, named->c_str(), 0);
      rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  char* target = nullptr;
  if (CURLUcode rc = curl_url_get(resolved.get(), CURLUPART_URL, &target, 0); rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  std::string result(target);
  curl_free(target);
  if (!httpScheme(schemeOf(result))) throw unusable("the scheme is neither http nor https");
  if (std::optional<std::string> problem = textProblem(result)) throw unusable(*problem);
  return result;
}

std::size_t Answer::read(char* buffer, std::size_t size) {
  if (!m_transfer) throw FetchError(FetchFailure::Read, m_url, "read after close");
  if (m_error) throw *m_error;
  if (size == 0) return 0;
  Transfer& t = *m_transfer;
  if (!t.finished()) checkDeadline(Clock::now());
  if (m_bodyPos == m_body.size()) {
    m_target = buffer;
    m_targetSize = size;
    m_targetFilled = 0;
    if (m_paused) {
      m_paused = false;
      curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);  // may hand over the held piece at once
    }
    runUntil([this] { return m_targetFilled > 0 || m_bodyPos < m_body.size(); });
    m_target = nullptr;
    if (m_targetFilled > 0) return m_targetFilled;
    if (m_bodyPos == m_body.size()) {  // the transfer has ended
      if (t.result != CURLE_OK) fail();
      return 0;
    }
  }
  std::size_t n = std::min(size, m_body.size() - m_bodyPos);
  std::memcpy(buffer, m_body.data() + m_bodyPos, n);
  m_bodyPos += n;
  return n;
}

void Answer::close() { m_transfer.reset(); }

std::optional<std::string> Answer::header(const std::string& name) const {
  for (const auto& [key, value] : m_headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

Request RedirectHandler::follow(const Request& req, const Answer& answer) {
  const std::optional<std::string> named = answer.location();
  if (!named) {
    throw FetchError(FetchFailure::RedirectScheme, req.url, "the redirect names no address");
  }
  const std::string& target = *named;
  if (schemeOf(req.url) == "https" && schemeOf(target) == "http") {
    throw FetchError(FetchFailure::RedirectScheme, req.url,
                     "refusing to go on from https to http: " + quoted(target));
  }
  const int most = req.transport.maxRedirects;
  if (static_cast<int>(req.visited.size()) >= most) {
    throw FetchError(FetchFailure::RedirectLoop, req.url,
                     "more than " + std::to_string(most) + " redirects");
  }
  if (target == req.url ||
      std::find(req.visited.begin(), req.visited.end(), target) != req.visited.end()) {
    throw FetchError(FetchFailure::RedirectLoop, req.url,
                     "redirect loop through " + quoted(target));
  }
  Request next = req;
  next.url = target;
  next.visited.push_back(req.url);
  next.headerBytes = answer.headerBytes();
  return next;
}

Request SmartRedirectHandler::http_error_301(const Request& req, const Answer& answer,
                                             std::optional<long>& status) {
  if (!status) status = 301;
  return follow(req, answer);
}

Request SmartRedirectHandler::http_error_302(const Request& req, const Answer& answer,
                                             std::optional<long>& status) {
  if (!status) status = 302;
  return follow(req, answer);
}

Response DefaultErrorHandler::http_error_default(Response fp) {
  fp->recordStatus(fp->code());
  return fp;
}

std::optional<Request> Opener::next(const Request& req, Answer& answer,
                                    std::optional<long>& redirected) {
  const long code = answer.code();
  if (code >= 200 && code < 300) {
    if (redirected) answer.recordStatus(*redirected);
    return std::nullopt;
  }
  // A redirect that names where to go; a "Location" that cannot be followed fails the fetch
  // there, while a redirect without one is handed back like any other answer.
  if (answer.header("Location")) {
    switch (code) {
      case 301:
        return m_redirect.http_error_301(req, answer, redirected);
      case 302:
        return m_redirect.http_error_302(req, answer, redirected);
      case 303:
      case 307:
      case 308:
        return RedirectHandler::follow(req, answer);  // nothing recorded
      default:
        break;
    }
  }
  answer.recordStatus(redirected.value_or(answer.code()));
  return std::nullopt;
}

Response Opener::open(Request req) {
  std::optional<long> redirected;  // the code of the chain's first 301 or 302
  for (;;) {
    Response answer = openRetrying(req);
    std::optional<Request> following = next(req, *answer, redirected);
    if (!following) {
      const long code = answer->code();
      if (code < 200 || code >= 300) answer = m_error.http_error_default(std::move(answer));
      if (redirected) answer->recordStatus(*redirected);
      return answer;
    }
    req = std::move(*following);
  }
}

}  // namespace pullkit::http
