// The owners of libcurl's handles, checked options and the one mapping of what libcurl says to
// what failed. Internal to pullkit.
#pragma once

#include <curl/curl.h>

#include <string>

#include "pullkit/pullkit.h"

namespace pullkit::http {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The one mapping of what libcurl says to what failed. `connected`: the answer had begun.
FetchFailure failureOf(CURLcode code, bool connected);

// Whether libcurl's `code` tells of a transport that failed in a way another connection may
// mend, when nothing of the answer has arrived: refused, reset or closed before the answer (over
// HTTP/2 a stream the closing connection leaves unanswered ends as a partial file), a stream reset
// or GOAWAY, a TLS connection cut off.
bool transientCode(CURLcode code);

// Whether libcurl's `code` may come of a process that holds as many files as it may: no socket
// could be made, the trusted certificates could not be read, or the answer came to nothing (a
// transfer that could not open what it needed). libcurl says no more; the caller looks at what
// is left (platform::openFilesLeft()).
bool mayBeOutOfFiles(CURLcode code);

// Sets one option of a transfer. Throws FetchError (Setup) naming `url` when libcurl refuses it.
template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value, const std::string& url) {
  if (const CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK) {
    throw FetchError(failureOf(rc, false), url,
                     "option " + std::to_string(option) + ": " + curl_easy_strerror(rc));
  }
}

}  // namespace pullkit::http
