#include "pullkit/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "pullkit/scheme.h"

namespace pullkit::http {

namespace {

constexpr long BODY_PIECE = 256 * 1024;  // the largest piece libcurl hands over at once
// What an answer buffers ahead of its reader before it holds the sender. Pausing costs libcurl a
// copy of the held piece, so the buffer takes several pieces.
constexpr std::size_t BODY_BUFFER = 1024 * 1024;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

void ensureCurl() { static CurlGlobal global; }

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

FetchFailure failureOf(CURLcode code, bool connected) {
  switch (code) {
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

// Checks that an http or https address names a host the client can use.
void checkAddress(const std::string& url) {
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

long seconds(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

struct Answer::Transfer {
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
  char errorText[CURL_ERROR_SIZE] = {};
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }
};

Answer::Answer(const Request& request) : m_transfer(std::make_unique<Transfer>()), m_url(request.url) {
  ensureCurl();
  checkAddress(request.url);
  Transfer& t = *m_transfer;
  if (!t.multi || !t.easy) throw std::bad_alloc();

  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(t.requestHeaders.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    t.requestHeaders.release();
    t.requestHeaders.reset(next);
  }

  const Limits& lim = limits();
  CURL* h = t.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.requestHeaders.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BODY_PIECE);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds(lim.stallTimeout));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!lim.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, lim.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Answer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Answer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

  if (curl_multi_add_handle(t.multi.get(), h) != CURLM_OK) throw std::bad_alloc();
  t.added = true;
  runUntil([this] { return m_headersDone; });
  if (t.done && t.result != CURLE_OK) fail();
  if (!m_headersDone) {
    throw FetchError(FetchFailure::MalformedAnswer, m_url, "the answer carried no status line");
  }
}

Answer::~Answer() = default;

std::size_t Answer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& a = *static_cast<Answer*>(self);
  std::string_view line(data, size * count);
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
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    a.m_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::size_t Answer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& a = *static_cast<Answer*>(self);
  const std::size_t length = size * count;
  const std::size_t unread = a.m_body.size() - a.m_bodyPos;
  std::size_t taken = 0;
  if (unread == 0 && a.m_target != nullptr) {  // a reader is waiting: straight into its buffer
    taken = std::min(length, a.m_targetSize - a.m_targetFilled);
    std::memcpy(a.m_target + a.m_targetFilled, data, taken);
    a.m_targetFilled += taken;
    if (taken == length) return length;
  } else if (unread > 0 && unread + length > BODY_BUFFER) {  // the reader is behind: hold on
    a.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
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
  while (!ready() && !t.done) {
    int running = 0;
    if (CURLMcode rc = curl_multi_perform(t.multi.get(), &running); rc != CURLM_OK) {
      throw FetchError(FetchFailure::ConnectionLost, m_url, curl_multi_strerror(rc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        t.done = true;
        t.result = msg->data.result;
      }
    }
    if (!ready() && !t.done) curl_multi_poll(t.multi.get(), nullptr, 0, 1000, nullptr);
  }
}

void Answer::fail() const {
  const Transfer& t = *m_transfer;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
  std::string detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(t.result);
  throw FetchError(failureOf(t.result, connectTime > 0 || m_code != 0), m_url, detail);
}

std::optional<std::string> Answer::location() const {
  std::optional<std::string> named = header("Location");
  if (!named || named->empty()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> resolved(curl_url());
  if (!resolved) throw std::bad_alloc();
  // Setting a relative reference over the request's address resolves it.
  if (curl_url_set(resolved.get(), CURLUPART_URL, m_url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(resolved.get(), CURLUPART_URL, named->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* target = nullptr;
  if (curl_url_get(resolved.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) return std::nullopt;
  std::string result(target);
  curl_free(target);
  return result;
}

std::size_t Answer::read(char* buffer, std::size_t size) {
  if (!m_transfer) throw FetchError(FetchFailure::Read, m_url, "read after close");
  if (size == 0) return 0;
  if (m_bodyPos == m_body.size()) {
    Transfer& t = *m_transfer;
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

Response RedirectHandler::http_error_301(const Request& req, Response fp, long code,
                                         const std::string& msg, const Headers& headers) {
  return redirect(req, std::move(fp), code, msg, headers);
}

Response RedirectHandler::http_error_302(const Request& req, Response fp, long code,
                                         const std::string& msg, const Headers& headers) {
  return redirect(req, std::move(fp), code, msg, headers);
}

Response RedirectHandler::http_error_other(const Request& req, Response fp, long code,
                                           const std::string& msg, const Headers& headers) {
  return redirect(req, std::move(fp), code, msg, headers);
}

Response RedirectHandler::redirect(const Request& req, Response fp, long /*code*/,
                                   const std::string& /*msg*/, const Headers& /*headers*/) {
  std::string target = *fp->location();
  fp->close();
  std::string targetScheme = schemeOf(target);
  if (targetScheme != "http" && targetScheme != "https") {
    throw FetchError(FetchFailure::RedirectScheme, req.url, "redirect to " + target);
  }
  if (static_cast<int>(req.visited.size()) >= limits().maxRedirects) {
    throw FetchError(FetchFailure::RedirectLoop, req.url, "too many redirects");
  }
  if (target == req.url ||
      std::find(req.visited.begin(), req.visited.end(), target) != req.visited.end()) {
    throw FetchError(FetchFailure::RedirectLoop, req.url, "redirect loop through " + target);
  }
  Request next{target, req.headers, req.visited};
  next.visited.push_back(req.url);
  return m_opener.open(next);
}

Response SmartRedirectHandler::http_error_301(const Request& req, Response fp, long code,
                                              const std::string& msg, const Headers& headers) {
  Response result = RedirectHandler::http_error_301(req, std::move(fp), code, msg, headers);
  result->recordStatus(code);
  return result;
}

Response SmartRedirectHandler::http_error_302(const Request& req, Response fp, long code,
                                              const std::string& msg, const Headers& headers) {
  Response result = RedirectHandler::http_error_302(req, std::move(fp), code, msg, headers);
  result->recordStatus(code);
  return result;
}

Response DefaultErrorHandler::http_error_default(const Request& /*req*/, Response fp, long code,
                                                 const std::string& /*msg*/,
                                                 const Headers& /*headers*/) {
  fp->recordStatus(code);
  return fp;
}

Response Opener::open(const Request& req) {
  auto answer = std::make_unique<Answer>(req);
  const long code = answer->code();
  if (code >= 200 && code < 300) return answer;

  const std::string msg = answer->reason();
  const Headers headers = answer->headers();
  if (answer->location()) {  // a redirect that names where to go
    switch (code) {
      case 301:
        return m_redirect.http_error_301(req, std::move(answer), code, msg, headers);
      case 302:
        return m_redirect.http_error_302(req, std::move(answer), code, msg, headers);
      case 303:
      case 307:
      case 308:
        return m_redirect.http_error_other(req, std::move(answer), code, msg, headers);
      default:
        break;
    }
  }
  return m_error.http_error_default(req, std::move(answer), code, msg, headers);
}

}  // namespace pullkit::http
