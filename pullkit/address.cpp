#include "pullkit/address.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <optional>

#include "pullkit/curl_options.h"
#include "pullkit/pullkit.h"
#include "pullkit/scheme.h"

namespace pullkit::http {

namespace {

// The most of a hostile text that goes into a message.
constexpr std::size_t QUOTED_TEXT = 200;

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

bool httpScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// `named` resolved over `base` by libcurl's parser. Throws `unusable` with libcurl's message.
template <class Unusable>
std::string resolved(const std::string& base, const std::string& named, Unusable unusable) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  // Setting a relative reference over the request's address resolves it.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, named.c_str(), 0); rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  char* target = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &target, 0); rc != CURLUE_OK) {
    throw unusable(curl_url_strerror(rc));
  }
  std::string result(target);
  curl_free(target);
  return result;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text.substr(0, QUOTED_TEXT)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  if (text.size() > QUOTED_TEXT) out += "...";
  return out + "\"";
}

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

std::string redirectTarget(const std::string& base, const std::string& named) {
  auto unusable = [&](const std::string& why) {
    return FetchError(FetchFailure::RedirectScheme, base,
                      "cannot follow Location " + quoted(named) + ": " + why);
  };
  if (named.empty()) throw unusable("empty");
  // libcurl is lenient with both an absolute target and a network-path reference ("//host/x"):
  // check their own text first.
  if (std::string scheme = schemeOf(named); !scheme.empty()) {
    if (!httpScheme(scheme)) throw unusable("the scheme is neither http nor https");
    if (std::optional<std::string> problem = textProblem(named)) throw unusable(*problem);
  } else if (std::optional<std::string_view> host = hostInText(named); host && host->empty()) {
    throw unusable("the address names no host");
  }
  std::string result = resolved(base, named, unusable);
  if (!httpScheme(schemeOf(result))) throw unusable("the scheme is neither http nor https");
  if (std::optional<std::string> problem = textProblem(result)) throw unusable(*problem);
  return result;
}

}  // namespace pullkit::http
