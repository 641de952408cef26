/*
 * Runs a loopback server that answers, delays, resets or refuses requests as a test's script
 * function says. One thread accepts connections and gives each its own thread, which speaks
 * HTTP/1.1 or, when the TLS handshake picks it, HTTP/2 with frames built by hand. Requests that
 * reach the script do so through next(), which numbers them across connections. The destructor
 * shuts the sockets down to wake blocked threads and then joins them. Separately, a replacement
 * for connect() lets a test make connections to one port fail without any server taking part.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

// Connects to a port named by refuseConnections() fail as refused while its count lasts; every
// other connect goes to the system's.
namespace {
// Atomic because a test sets these while other threads may be connecting.
std::atomic<int> refusedPort{0};
std::atomic<int> refusalsLeft{0};
}  // namespace

// A definition in the program is found before the C library's, so calls from shared libraries such
// as libcurl come through here as well.
extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  // RTLD_NEXT finds the next definition after this one, the system's; a plain call to connect
  // would recurse.
  static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  // Only IPv4 addresses are looked at, and the count is left alone unless refusals are pending.
  if (address != nullptr && address->sa_family == AF_INET && refusalsLeft > 0) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // fetch_sub returns the count before the subtraction. If two threads race for the last
    // refusal, one gets 1 and is refused, the other gets 0 and connects; the count of -1 left
    // behind still means none.
    if (ntohs(in->sin_port) == refusedPort && refusalsLeft.fetch_sub(1) > 0) {
      errno = ECONNREFUSED;
      return -1;
    }
  }
  return real(socket, address, length);
}

namespace testsupport {

namespace {

// Whether the connection this thread serves speaks HTTP/1.1: each has a thread of its own.
thread_local bool servingHttp1 = false;

constexpr std::size_t PAD_VALUE = 990;  // the padding headers' values
constexpr std::size_t FRAME = 16'384;   // HTTP/2's smallest largest frame, which clients take

bool sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void resetConnection(int socket) {
  // Only sets the option: a linger time of zero makes the later close drop unsent data and reset
  // the connection. That close happens when the connection's thread ends.
  const linger abort{1, 0};  // closing sends RST
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// The headers of a reply beyond its status and length: its long header if it has one, then
// padding until the client has counted at least reply.headerBytes, given `counted` for the rest.
std::vector<std::pair<std::string, std::string>> padding(const FaultReply& reply,
                                                         std::size_t counted) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (reply.longHeader > 0) {
    // Name, separator and line end take 6 + 2 + 2 = 10 characters, so longHeader 1000 gives a
    // value of 990. A nonzero longHeader must be at least 10, or the subtraction falls below zero.
    headers.emplace_back("x-long", std::string(reply.longHeader - 10, 'l'));  // "x-long: " CRLF
    counted += reply.longHeader;
  }
  // "x-pad-0" counts 7 + 2 + 990 + 2 = 1001 bytes. With 60 counted and 3000 wanted, three headers
  // bring the total to 3063; the goal is reached or passed, not hit exactly.
  for (int n = 0; counted < reply.headerBytes; ++n) {
    std::string name = "x-pad-" + std::to_string(n);
    counted += name.size() + 2 + PAD_VALUE + 2;
    headers.emplace_back(std::move(name), std::string(PAD_VALUE, 'p'));
  }
  return headers;
}

// An HPACK integer with a prefix of `bits` bits, the first byte's other bits `flags`.
std::string hpackInteger(std::size_t value, int bits, unsigned char flags) {
  // A value that fits below the all-ones prefix takes one byte; otherwise the prefix is filled and
  // the rest follows in groups of 7 bits, lowest first. With 7 bits, 300 leaves 173 after 127 and
  // becomes 0x7f 0xad 0x01.
  const std::size_t most = (std::size_t{1} << bits) - 1;
  std::string out;
  // Strictly less: a value equal to the full prefix needs the long form, so 127 with 7 bits is
  // 0x7f 0x00.
  if (value < most) return out += static_cast<char>(flags | value), out;
  out += static_cast<char>(flags | most);
  for (value -= most; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  return out += static_cast<char>(value), out;
}

std::string hpackString(std::string_view text) {
  // The clear top bit of the length byte says the text follows as it is, without Huffman coding.
  return hpackInteger(text.size(), 7, 0) + std::string(text);
}

// Puts the nine-byte header before the payload: length in three bytes, type, flags, and stream in
// four, all high byte first. The casts keep the low 8 bits, so a length of 16384 becomes 00 40 00.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const std::size_t length = payload.size();
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  return out + std::string(payload);
}

std::string word(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// nghttp2's HPACK decoder, taken from the system's library at run time (its headers are not
// installed); its calls as nghttp2.h declares them.
class HpackDecoder {
 public:
  // Without the library, or when creation fails, m_inflater stays null and path() answers with an
  // empty string; the server still runs, but scripts then see no target.
  HpackDecoder() {
    if (const Calls* calls = library(); calls != nullptr && calls->create(&m_inflater) != 0) {
      m_inflater = nullptr;
    }
  }
  ~HpackDecoder() {
    // A non-null m_inflater proves that library() succeeded, so its result needs no check.
    if (m_inflater != nullptr) library()->destroy(m_inflater);
  }
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // The value of ":path" in a request's whole header block; empty when it cannot be read.
  std::string path(std::string_view block) {
    if (m_inflater == nullptr) return {};
    const Calls& calls = *library();
    std::string path;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      Field field{};
      int flags = 0;
      // A call handles part of the input and reports at most one field, so the loop goes on until
      // the final flag. The last argument says the input holds the whole block.
      const long used = calls.inflate(m_inflater, &field, &flags, in, left, 1);
      if (used < 0) return {};
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & EMIT) != 0 &&
          std::string_view(reinterpret_cast<char*>(field.name), field.nameLength) == ":path") {
        // Copied at once, since the field's bytes belong to the decoder.
        path.assign(reinterpret_cast<char*>(field.value), field.valueLength);
      }
      if ((flags & FINAL) != 0) {
        // Readies the decoder for the connection's next header block.
        calls.endHeaders(m_inflater);
        return path;
      }
      // No input used and no field produced means no progress; without this exit the loop would
      // never end.
      if (used == 0 && (flags & EMIT) == 0) return {};
    }
  }

 private:
  // The library fills this through a pointer, so the order and types of the members must match its
  // own struct.
  struct Field {  // nghttp2_nv
    std::uint8_t* name;
    std::uint8_t* value;
    std::size_t nameLength;
    std::size_t valueLength;
    std::uint8_t flags;
  };
  enum { FINAL = 1, EMIT = 2 };
  struct Calls {
    int (*create)(void**);
    void (*destroy)(void*);
    long (*inflate)(void*, Field*, int*, const std::uint8_t*, std::size_t, int);
    int (*endHeaders)(void*);
  };
  static const Calls* library() {
    // Looked up once, even with several connection threads asking, and a failure is remembered
    // too. The handle is never closed, so the function pointers stay valid.
    static const Calls* const calls = []() -> const Calls* {
      void* handle = dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return nullptr;
      static Calls found{
          reinterpret_cast<int (*)(void**)>(dlsym(handle, "nghttp2_hd_inflate_new")),
          reinterpret_cast<void (*)(void*)>(dlsym(handle, "nghttp2_hd_inflate_del")),
          reinterpret_cast<long (*)(void*, Field*, int*, const std::uint8_t*, std::size_t, int)>(
              dlsym(handle, "nghttp2_hd_inflate_hd2")),
          reinterpret_cast<int (*)(void*)>(dlsym(handle, "nghttp2_hd_inflate_end_headers"))};
      // One absent function counts as no library at all, so callers need to check only the
      // returned pointer.
      const bool all = found.create && found.destroy && found.inflate && found.endHeaders;
      return all ? &found : nullptr;
    }();
    return calls;
  }

  // Carries the compression table from one request to the next, so a decoder serves one connection
  // and must see its header blocks in order.
  void* m_inflater = nullptr;
};

enum : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  RST_STREAM = 3,
  SETTINGS = 4,
  PING = 6,
  GOAWAY = 7,
  CONTINUATION = 9
};
// END_STREAM and ACK share a value because a flag's meaning depends on the frame's type.
enum : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4, PADDED = 8, PRIORITY = 0x20 };
enum : std::uint32_t { INTERNAL_ERROR = 2, REFUSED_STREAM = 7 };

// The header block fragment of a HEADERS frame's payload, without its padding and priority.
std::string_view fragmentOf(std::string_view payload, std::uint8_t flags) {
  // The padding length comes first and the padding last, so this must precede the priority step. A
  // 20-byte payload with 3 bytes of padding leaves 16, and 11 once the 5 priority bytes are gone.
  // The min calls turn a payload that is too short into an empty one.
  if ((flags & PADDED) != 0 && !payload.empty()) {
    const std::size_t pad = static_cast<std::uint8_t>(payload[0]);
    payload.remove_prefix(1);
    payload.remove_suffix(std::min(pad, payload.size()));
  }
  if ((flags & PRIORITY) != 0) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
  return payload;
}

// The frames of an HTTP/2 answer on `stream`: its header block in HEADERS and CONTINUATION
// frames, literal fields without indexing, then its body in DATA frames of the smallest largest
// size.
std::string http2Answer(const FaultReply& reply, std::uint32_t stream) {
  const std::string length = std::to_string(reply.body.size());
  // Index 8 of HPACK's static table supplies the name ":status"; only the value is spelled out.
  std::string block = hpackInteger(8, 4, 0) + hpackString(std::to_string(reply.status));
  // The zero byte starts a literal field with its name written out. As nothing is added to the
  // client's table, each answer's block can be built independently of earlier ones.
  block += '\0' + hpackString("content-length") + hpackString(length);
  // libcurl counts "HTTP/2 200 \r\n", each "name: value\r\n" and the closing line end.
  for (const auto& [name, value] : padding(reply, 13 + 16 + length.size() + 2 + 2)) {
    block += '\0' + hpackString(name) + hpackString(value);
  }
  std::string out;
  // A block of 40000 bytes becomes frames of 16384, 16384 and 7232 bytes, and only the last
  // carries END_HEADERS.
  for (std::size_t at = 0; at < block.size() || at == 0; at += FRAME) {
    const bool last = at + FRAME >= block.size();
    const std::uint8_t flags =
        (last ? END_HEADERS : 0) | (at == 0 && reply.body.empty() ? END_STREAM : 0);
    out += frame(at == 0 ? HEADERS : CONTINUATION, flags, stream,
                 std::string_view(block).substr(at, FRAME));
  }
  for (std::size_t at = 0; at < reply.body.size(); at += FRAME) {
    const bool last = at + FRAME >= reply.body.size();
    out +=
        frame(DATA, last ? END_STREAM : 0, stream, std::string_view(reply.body).substr(at, FRAME));
  }
  return out;
}

}  // namespace

// The server's TLS context, with ALPN choosing "h2" (or "http/1.1", when taken).
struct FaultServer::Tls {
  SSL_CTX* context = nullptr;
  // SSL_CTX_free accepts null, so a context that could not be created needs no special case.
  ~Tls() { SSL_CTX_free(context); }
};

// A connection's bytes, plain or over TLS.
struct FaultServer::Channel {
  int socket;
  // Borrowed, like the socket: serveTls frees it, and the connection's thread closes the socket.
  SSL* ssl = nullptr;

  // Some bytes, at most `size`; 0 or less at the end or a failure.
  long receive(char* buffer, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
    return static_cast<long>(recv(socket, buffer, size, 0));
  }
  // Exactly `size` bytes; empty at the end or a failure.
  std::string read(std::size_t size) {
    std::string bytes(size, '\0');
    // One receive may bring only part of what was asked for. A size of 0 returns the same empty
    // string as a failure, so callers must not ask for nothing.
    for (std::size_t got = 0; got < size;) {
      const long n = receive(bytes.data() + got, size - got);
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }
  bool write(std::string_view bytes) {
    if (ssl == nullptr) return sendAll(socket, bytes);
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Whether nothing more arrives for a moment.
  bool quiet() {
    pollfd watched{socket, POLLIN, 0};
    // TLS may hold bytes already decrypted that poll cannot see, so those are checked first. A
    // connection closed by the client counts as readable, hence not quiet.
    return (ssl == nullptr || SSL_pending(ssl) == 0) && poll(&watched, 1, 50) == 0;
  }
};

FaultServer::FaultServer(Protocol protocol, Script script, const std::filesystem::path& certDir)
    : m_protocol(protocol), m_script(std::move(script)), m_certDir(certDir) {
  if (protocol == Protocol::Http2Tls) {
    // OpenSSL writes without MSG_NOSIGNAL: a client gone must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The certificate is signed with its own key, so a client accepts it only when given caFile()
    // as its authority.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
        " -nodes -days 2 -subj /CN=127.0.0.1 -addext"
        " subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        (certDir / "fault-key.pem").string() + "' -out '" + caFile() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make a certificate");
    m_tls = std::make_unique<Tls>();
    m_tls->context = SSL_CTX_new(TLS_server_method());
    if (m_tls->context == nullptr ||
        SSL_CTX_use_certificate_file(m_tls->context, caFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_tls->context, (certDir / "fault-key.pem").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot set up TLS");
    }
    SSL_CTX_set_alpn_select_cb(
        m_tls->context,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned inLength, void* self) {
          // Read at each handshake, so a change applies to the connections made after it.
          const bool http1 = static_cast<FaultServer*>(self)->m_http1;
          // The outer loop follows the server's preference, so "h2" wins wherever the client lists
          // it.
          for (const std::string_view wanted : {"h2", "http/1.1"}) {
            if (wanted != "h2" && !http1) break;
            // The client's list is a row of length-prefixed names: with "h2" at offset 0, the next
            // entry starts at 0 + 1 + 2 = 3.
            for (unsigned at = 0; at < inLength; at += 1 + in[at]) {
              if (std::string_view(reinterpret_cast<const char*>(in + at + 1), in[at]) == wanted) {
                *out = in + at + 1;
                *outLength = in[at];
                return SSL_TLSEXT_ERR_OK;
              }
            }
          }
          // With no shared protocol the handshake fails, instead of going on with one the client
          // did not offer.
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        this);
  }
  // Started last, since the thread uses the members and TLS setup prepared above.
  m_acceptor = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
  // Set before the shutdown, so that the accept loop finds it when it wakes. Once the acceptor is
  // joined, no further connection threads can appear.
  m_stopping = true;
  shutdown(m_listener.fd(), SHUT_RDWR);
  m_acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    // Shut down, not closed: this wakes a thread blocked in a read, while closing stays with that
    // thread.
    for (const int socket : m_open) shutdown(socket, SHUT_RDWR);
    threads.swap(m_threads);
  }
  // Joined without the lock, because each connection thread takes m_mutex before it ends and would
  // otherwise wait forever.
  for (std::thread& thread : threads) thread.join();
}

std::string FaultServer::url(const std::string& path) const {
  return (m_protocol == Protocol::Http1 ? "http" : "https") + std::string("://127.0.0.1:") +
         std::to_string(m_listener.port()) + path;
}

std::string FaultServer::caFile() const { return (m_certDir / "fault-cert.pem").string(); }

// The script gets numbers from 0 that run over the whole server, and it runs on the connection's
// own thread.
FaultReply FaultServer::next(const std::string& target) { return m_script(m_requests++, target); }

// Reads a thread-local flag, so the answer is meaningful only inside the script; the test's own
// thread gets false.
bool FaultServer::askedOverHttp1() { return servingHttp1; }

void FaultServer::acceptLoop() {
  for (;;) {
    const int socket = accept(m_listener.fd(), nullptr, nullptr);
    // A connection that slips in during shutdown is closed here without being served.
    if (socket < 0 || m_stopping) {
      if (socket >= 0) ::close(socket);
      return;
    }
    ++m_connections;
    std::lock_guard lock(m_mutex);
    m_open.push_back(socket);
    m_threads.emplace_back([this, socket] {
      if (m_protocol == Protocol::Http1) {
        Channel plain{socket};
        serveHttp1(socket, plain);
      } else {
        serveTls(socket);
      }
      // Leaving m_open and closing happen under one lock. Otherwise the destructor could shut down
      // a descriptor number that had already been reused.
      std::lock_guard lock(m_mutex);
      std::erase(m_open, socket);
      ::close(socket);
    });
  }
}

void FaultServer::serveHttp1(int socket, Channel& channel) {
  servingHttp1 = true;
  std::string received;
  char buffer[4096];
  for (;;) {
    std::size_t end;
    // One read may bring part of a request or several at once; bytes after the blank line stay in
    // `received` for the next round.
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
      const long n = channel.receive(buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    // In "GET /a HTTP/1.1" the first space is at 3, so the target starts at 4 and runs to the
    // space at 6: "/a".
    const std::size_t from = received.find(' ') + 1;  // "GET TARGET HTTP/1.1"
    const std::string target = received.substr(from, received.find(' ', from) - from);
    received.erase(0, end + 4);
    ++m_http1Requests;
    const FaultReply reply = next(target);
    // HTTP/1.1 has no streams to reset or refuse, so those kinds reset the whole connection.
    if (reply.kind == FaultReply::Reset || reply.kind == FaultReply::StreamReset ||
        reply.kind == FaultReply::RefusedStream) {
      resetConnection(socket);
      return;
    }
    // Close and GoAway end here: the connection is closed with no answer and no forced reset.
    if (reply.kind != FaultReply::Answer) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fault\r\n";
    const std::string length = "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += length;
    // The head already holds the status line and the length; the 2 is for the closing blank line.
    for (const auto& [name, value] : padding(reply, head.size() + 2)) {
      head += name + ": " + value + "\r\n";
    }
    // A rate of 0 sends head and body in one write; otherwise the head goes first and sendPaced
    // delivers the body. A failed write ends the connection.
    if (reply.rate == 0 ? !channel.write(head + "\r\n" + reply.body)
                        : !channel.write(head + "\r\n") || !sendPaced(channel, reply)) {
      return;
    }
  }
}

bool FaultServer::sendPaced(Channel& channel, const FaultReply& reply) {
  constexpr auto STEP = std::chrono::milliseconds(50);
  std::string_view body = reply.body;
  std::size_t piece = std::min(reply.fastBytes, body.size());
  // Steps of 50 ms make 20 a second, so a rate of 2000 sends 100 bytes per step. At least one byte
  // goes out each time, or a rate below 20 would never finish.
  const std::size_t paced = std::max<std::size_t>(1, reply.rate / 20);
  // The first piece is fastBytes, the later ones the paced size. A body of 1000 with fastBytes 500
  // and rate 2000 goes out as 500 and then five times 100.
  for (auto next = std::chrono::steady_clock::now(); !body.empty(); piece = paced) {
    // Checked before each piece, so a long, slow answer does not hold up the destructor.
    if (m_stopping) return false;
    piece = std::min(piece, body.size());
    if (piece > 0 && !channel.write(body.substr(0, piece))) return false;
    body.remove_prefix(piece);
    // Steps are counted from the start time, so time spent writing does not add to the delay.
    next += STEP;
    std::this_thread::sleep_until(next);
  }
  return true;
}

void FaultServer::serveTls(int socket) {
  // Freed on return, before the accept loop's thread closes the socket.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_tls->context), SSL_free);
  SSL_set_fd(ssl.get(), socket);
  if (SSL_accept(ssl.get()) != 1) return;
  Channel channel{socket, ssl.get()};
  const unsigned char* chosen = nullptr;
  unsigned chosenLength = 0;
  SSL_get0_alpn_selected(ssl.get(), &chosen, &chosenLength);
  // A client that offered no protocol list leaves `chosen` null with length 0, which compares
  // unequal and is served HTTP/1.1.
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosenLength) == "h2") {
    serveHttp2(socket, channel);
  } else {
    serveHttp1(socket, channel);
  }
}

void FaultServer::serveHttp2(int socket, Channel& channel) {
  const auto read = [&](std::size_t size) { return channel.read(size); };
  const auto write = [&](std::string_view bytes) { return channel.write(bytes); };
  // Read once, so a later change affects only new connections. Negative announces no limit, 0
  // refuses every request, and a positive limit holds requests back.
  const std::int64_t maxStreams = m_maxStreams;
  // SETTINGS_MAX_CONCURRENT_STREAMS is setting 3.
  const std::string settings =
      maxStreams >= 0 ? std::string("\0\3", 2) + word(static_cast<std::uint32_t>(maxStreams))
                      : std::string();
  if (read(24).empty() || !write(frame(SETTINGS, 0, 0, settings))) return;  // the client's preface
  HpackDecoder decoder;
  std::vector<std::pair<std::uint32_t, std::string>> held;  // streams whose answers wait
  bool limitKnown = false;  // the client acknowledged the settings with the stream limit
  std::string block;        // of a header block that goes on in CONTINUATION frames
  // Sends what the script said for the request on `stream`; false when the connection ends.
  const auto reply = [&](std::uint32_t stream, const FaultReply& said) {
    switch (said.kind) {
      case FaultReply::Answer:
        return write(http2Answer(said, stream));
      case FaultReply::StreamReset:
        return write(frame(RST_STREAM, 0, stream, word(INTERNAL_ERROR)));
      case FaultReply::RefusedStream:
        ++m_refused;
        return write(frame(RST_STREAM, 0, stream, word(REFUSED_STREAM)));
      case FaultReply::GoAway:
        // Names the last stream handled, so the client knows this request was not. Client streams
        // are odd: for stream 5 it says 3, for stream 1 it says 0.
        write(frame(GOAWAY, 0, 0, word(stream > 2 ? stream - 2 : 0) + word(0)));
        SSL_shutdown(channel.ssl);
        return false;
      case FaultReply::Reset:
        resetConnection(socket);
        return false;
      case FaultReply::Close:
        return false;
    }
    return false;
  };
  for (;;) {
    // Held requests are answered only after the client pauses, which lets it open as many streams
    // as it wants first. The script is asked at this point, in order of arrival.
    if (!held.empty() && channel.quiet()) {
      for (const auto& [stream, target] : held) {
        if (!reply(stream, next(target))) return;
      }
      held.clear();
    }
    const std::string head = read(9);
    if (head.empty()) return;
    // The cast keeps bytes from 0x80 up from turning negative before they are shifted.
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(head[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
    const std::uint8_t type = byte(3), flags = byte(4);
    // The mask drops the reserved top bit of the stream number.
    const std::uint32_t stream =
        ((std::uint32_t{byte(5)} << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffff;
    const std::string payload = length > 0 ? read(length) : std::string();
    if (length > 0 && payload.empty()) return;
    if (type == SETTINGS && (flags & ACK)) {
      limitKnown = true;  // what the client sends from here on keeps to the announced limit
    } else if (type == SETTINGS) {
      if (!write(frame(SETTINGS, ACK, 0, ""))) return;
    } else if (type == PING && !(flags & ACK)) {
      if (!write(frame(PING, ACK, 0, payload))) return;
    } else if (type == GOAWAY) {
      return;
    } else if (type == HEADERS || type == CONTINUATION) {
      // Only HEADERS can carry padding and priority; a CONTINUATION payload is all header block.
      block += type == HEADERS ? fragmentOf(payload, flags) : payload;
      if ((flags & END_HEADERS) == 0) continue;
      // Decoded before any refusal, because skipping a block would put the decoder's table out of
      // step with the client's. The exchange leaves `block` empty for the next request.
      const std::string target = decoder.path(std::exchange(block, {}));
      // Past the limit announced: not processed. A client may open streams before it has read
      // the announcement, as a real server sees too.
      const bool full = maxStreams > 0 && held.size() >= static_cast<std::size_t>(maxStreams);
      // With a limit of 2 and two streams held, the third is refused. It counts as past the limit
      // only after the client's acknowledgement. Refused requests never reach the script and use
      // up no request number.
      if (maxStreams == 0 || full) {
        ++m_refused;
        if (full && limitKnown) ++m_pastLimit;
        if (!write(frame(RST_STREAM, 0, stream, word(REFUSED_STREAM)))) return;
        continue;
      }
      if (maxStreams > 0) {  // held; answered as the script says
        held.emplace_back(stream, target);
        if (static_cast<int>(held.size()) > m_mostOpen) m_mostOpen = static_cast<int>(held.size());
        continue;
      }
      // No limit was announced, so the answer goes out at once and nothing is held.
      if (!reply(stream, next(target))) return;
    }
  }
}

void refuseConnections(int port, int count) {
  // The port is stored before the count, so a connect() that sees the new count also sees the new
  // port. A count of 0 ends the refusals.
  refusedPort = port;
  refusalsLeft = count;
}

}  // namespace testsupport
