// How an answer's transfer that libcurl ended, or a bound that was crossed, becomes the
// FetchError every later call throws.
#include <string>

#include "platform/open_files.h"
#include "pullkit/transfer.h"

namespace pullkit::http {

namespace {

// Open files the process may still have when a transfer's failure is taken for a lack of them:
// libcurl has closed what the failed connection held by the time it tells.
constexpr std::size_t NEARLY_OUT = 2;

// Whether a transfer that libcurl ended with `result` failed for want of a file or socket: its
// last socket could not be made for that (`socketError`), or `result` is one that comes of it
// while the process has almost none left.
bool outOfFiles(int socketError, CURLcode result) {
  if (socketError != 0 && platform::outOfOpenFiles(socketError)) return true;
  if (!mayBeOutOfFiles(result)) return false;
  const std::optional<std::size_t> left = platform::openFilesLeft();
  return left && *left <= NEARLY_OUT;
}

}  // namespace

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
  if (outOfFiles(t.socketError, t.result)) {
    // A lack that passes as other transfers end: tried again after a pause, like a refused
    // connection.
    m_error.emplace(FetchFailure::OutOfFiles, m_url, detail, nothingArrived);
    throw *m_error;
  }
  m_error.emplace(failureOf(t.result, connectTime > 0 || m_code != 0), m_url, detail,
                  nothingArrived && transientCode(t.result));
  if (t.result == CURLE_HTTP2 || t.result == CURLE_HTTP2_STREAM) m_error->setHttp2();
  // libcurl sends a refused stream again on a fresh connection by itself, and tells of it only
  // when it gives up ("Connection died, tried 5 times before giving up", a receive error).
  if ((t.result == CURLE_RECV_ERROR || t.result == CURLE_SEND_ERROR) && connectionsMade() > 1 &&
      nothingArrived) {
    m_error->setRefused();
  }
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

}  // namespace pullkit::http
