/*
 * Starts libcurl once for the process and sorts its result codes. One switch picks the
 * FetchFailure to report; the other two answer yes or no about the same code, and keep no state.
 */
#include "pullkit/curl_options.h"

#include "pullkit/http.h"

namespace pullkit::http {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

// The local static runs curl_global_init on the first call, even if threads race for it; cleanup
// waits for process exit.
void ensureCurl() { static CurlGlobal global; }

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
      // After a connection the request's address has proved usable, so the answer is blamed;
      // setOption passes false and gets BadAddress.
      return connected ? FetchFailure::MalformedAnswer : FetchFailure::BadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FetchFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FetchFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      // One code covers both phases: before a connection it is the connect limit that ran out.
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
    // CURLE_RECV_ERROR and CURLE_PARTIAL_FILE, for example, land here.
    default:
      return FetchFailure::ConnectionLost;
  }
}

// True is only a hint: CURLE_COULDNT_CONNECT with 2 files left counts as OutOfFiles, with 3 left
// it stays Connect unless the socket error says otherwise.
bool mayBeOutOfFiles(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

bool transientCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // Certificate failures such as CURLE_PEER_FAILED_VERIFICATION stay false, since a new
    // connection would likely meet the same certificate.
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace pullkit::http
