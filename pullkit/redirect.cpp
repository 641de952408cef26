// The redirect chain: its handlers and the one loop that follows it from hop to hop.
#include <algorithm>
#include <string>

#include "pullkit/address.h"
#include "pullkit/http.h"
#include "pullkit/scheme.h"

namespace pullkit::http {

// The checks run before anything is copied, so a refused hop throws with req untouched.
// req.visited holds the addresses already left, which makes its size the number of redirects
// followed so far.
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
  // With maxRedirects at 2, visited sizes 0 and 1 pass and the third redirect throws.
  const int most = req.transport.maxRedirects;
  if (static_cast<int>(req.visited.size()) >= most) {
    throw FetchError(FetchFailure::RedirectLoop, req.url,
                     "more than " + std::to_string(most) + " redirects");
  }
  // Addresses are compared as text. req.url needs its own test because it joins visited only in
  // the copy below.
  if (target == req.url ||
      std::find(req.visited.begin(), req.visited.end(), target) != req.visited.end()) {
    throw FetchError(FetchFailure::RedirectLoop, req.url,
                     "redirect loop through " + quoted(target));
  }
  Request next = req;
  next.url = target;
  next.visited.push_back(req.url);
  // Replaces the count copied from req, so the next hop starts from the header bytes this answer
  // ended with.
  next.headerBytes = answer.headerBytes();
  return next;
}

Request SmartRedirectHandler::http_error_301(const Request& req, const Answer& answer,
                                             std::optional<long>& status) {
  // The first 301 or 302 of a chain wins: after a 302 that leads to a 301, status stays 302.
  if (!status) status = 301;
  return follow(req, answer);
}

Request SmartRedirectHandler::http_error_302(const Request& req, const Answer& answer,
                                             std::optional<long>& status) {
  if (!status) status = 302;
  return follow(req, answer);
}

Answer& DefaultErrorHandler::http_error_default(Answer& fp) {
  fp.recordStatus(fp.code());
  return fp;
}

// Returns the request to send next, or nullopt when this answer ends the chain.
std::optional<Request> Opener::next(const Request& req, Answer& answer,
                                    std::optional<long>& redirected) {
  const long code = answer.code();
  if (isSuccess(code)) {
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
  // The order matters: for a 302 that led to a 404, 404 is recorded first and 302 after it.
  m_error.http_error_default(answer);
  if (redirected) answer.recordStatus(*redirected);
  return std::nullopt;
}

}  // namespace pullkit::http
