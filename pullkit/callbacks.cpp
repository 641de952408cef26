// libcurl's header and body callbacks of an answer, with the bounds they keep: header and
// trailer bytes, one header line, the body's length, and what is buffered ahead of the reader;
// and the callback that makes its sockets.
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pullkit/transfer.h"

namespace pullkit::http {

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

curl_socket_t Answer::onOpenSocket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& a = *static_cast<Answer*>(self);
  const curl_socket_t made = ::socket(address->family, address->socktype, address->protocol);
  if (made == CURL_SOCKET_BAD) {
#ifdef _WIN32
    a.m_transfer->socketError = WSAGetLastError();
#else
    a.m_transfer->socketError = errno;
#endif
  }
  return made;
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
  const std::size_t unread = a.m_body.size();
  if (unread > 0 && unread + length > BODY_BUFFER) {  // the receiver is behind: hold on
    a.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same piece comes again after the pause
  }
  t.bodyBytes += length;
  t.received += length;
  a.m_body.append(data, length);
  return length;
}

}  // namespace pullkit::http
