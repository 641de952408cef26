// A loopback server that breaks its answers on purpose, over HTTP/1.1 or over HTTP/2 with TLS,
// for the faults an HTTP server library never makes: a connection reset before the answer, a
// connection closed without one, an HTTP/2 stream reset, a refused stream or GOAWAY, a limit of
// streams (none at all too), a header block of a chosen size. Each request gets the reply that a
// script gives for its number, in the order the requests arrive, and its target (over HTTP/2
// read with the HPACK decoder of the system's nghttp2 library, which libcurl uses; empty where
// that cannot be loaded); bodies go with a length.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

struct FaultReply {
  enum Kind {
    Answer,       // the status, headers and body
    Reset,        // the TCP connection reset, nothing of the answer sent
    Close,        // the connection closed, nothing of the answer sent
    StreamReset,  // HTTP/2: RST_STREAM (INTERNAL_ERROR) on the request's stream (else: Reset)
    // HTTP/2: RST_STREAM (REFUSED_STREAM) on the request's stream: it was not processed and may
    // be sent again (else: Reset)
    RefusedStream,
    GoAway,  // HTTP/2: GOAWAY that leaves the request unprocessed, then closed (else: Close)
  };
  Kind kind = Answer;
  int status = 200;
  std::string body;
  // Header bytes to send at least, as the client counts them ("name: value" and a line end for
  // each, the status line too), made up with padding headers of about 1000 bytes each.
  std::size_t headerBytes = 0;
  // When not 0: one more header whose line, as the client counts it, is this long.
  std::size_t longHeader = 0;
  // Over HTTP/1.1, when not 0: the body's first `fastBytes` go at once, the rest at `rate` bytes
  // a second, in pieces a twentieth of a second apart (a source that begins fast and crawls).
  std::size_t fastBytes = 0;
  std::size_t rate = 0;

  // A reply that sends nothing of an answer.
  static FaultReply fault(Kind kind) {
    FaultReply reply;
    reply.kind = kind;
    return reply;
  }
  static FaultReply answer(int status, std::string body, std::size_t headerBytes = 0) {
    FaultReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headerBytes = headerBytes;
    return reply;
  }
  // A 200 with `body`, paced: `fastBytes` at once, then `rate` bytes a second.
  static FaultReply crawl(std::string body, std::size_t fastBytes, std::size_t rate) {
    FaultReply reply = answer(200, std::move(body));
    reply.fastBytes = fastBytes;
    reply.rate = rate;
    return reply;
  }
};

class FaultServer {
 public:
  enum class Protocol { Http1, Http2Tls };
  using Script = std::function<FaultReply(int request, const std::string& target)>;

  // Listens on 127.0.0.1 at a port the system picks. Over HTTP/2 it makes a throwaway
  // certificate for 127.0.0.1 in `certDir` (caFile() names it) and takes only clients that offer
  // "h2" by ALPN.
  FaultServer(Protocol protocol, Script script, const std::filesystem::path& certDir = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:PORT/path" or "https://...".
  std::string url(const std::string& path) const;
  int port() const { return m_listener.port(); }
  std::string caFile() const;
  int requests() const { return m_requests; }
  int connections() const { return m_connections; }
  // HTTP/2: announce SETTINGS_MAX_CONCURRENT_STREAMS `streams`, and hold the answers to the
  // requests of a connection until it has sent nothing more for a moment, so that the requests
  // a client has open at once can be seen (mostOpenStreams()); a stream past the limit is
  // refused (REFUSED_STREAM), and 0 allows no stream at all. Set before the first connection.
  void limitStreams(std::uint32_t streams) { m_maxStreams = streams; }
  int mostOpenStreams() const { return m_mostOpen; }
  // HTTP/2 with TLS: a client that does not offer "h2" gets HTTP/1.1 over TLS instead of a
  // refused handshake. Set before the first connection.
  void acceptHttp1() { m_http1 = true; }
  // Requests over HTTP/1.1 so far (over TLS too).
  int http1Requests() const { return m_http1Requests; }
  // Inside the script: whether the request it is asked about came over HTTP/1.1.
  static bool askedOverHttp1();
  // HTTP/2 streams refused so far, by a RefusedStream reply or past the announced limit.
  int refusedStreams() const { return m_refused; }
  // Streams opened past the limit after the client had acknowledged it (refused too); those
  // opened before the acknowledgement are the protocol's own race.
  int streamsPastTheLimit() const { return m_pastLimit; }

 private:
  struct Tls;
  void acceptLoop();
  struct Channel;
  void serveHttp1(int socket, Channel& channel);
  // Sends a body as `reply` paces it; false when the client is gone or the server stops.
  bool sendPaced(Channel& channel, const FaultReply& reply);
  void serveTls(int socket);
  void serveHttp2(int socket, Channel& channel);
  FaultReply next(const std::string& target);

  Protocol m_protocol;
  Script m_script;
  std::filesystem::path m_certDir;
  std::unique_ptr<Tls> m_tls;
  LoopbackSocket m_listener{16};
  std::atomic<int> m_requests{0};
  std::atomic<int> m_connections{0};
  std::atomic<std::int64_t> m_maxStreams{-1};  // none announced
  std::atomic<bool> m_http1{false};
  std::atomic<int> m_http1Requests{0};
  std::atomic<int> m_refused{0};
  std::atomic<int> m_pastLimit{0};
  std::atomic<int> m_mostOpen{0};
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;  // guards the two below
  std::vector<int> m_open;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

// Makes the next `count` connects of this process to 127.0.0.1:`port` fail at once as refused,
// as they do while no server listens there; 0 ends it.
void refuseConnections(int port, int count);

}  // namespace testsupport
