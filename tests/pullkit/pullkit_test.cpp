#include "pullkit/pullkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using pullkit::FetchError;
using pullkit::FetchFailure;
using pullkit::FetchResult;
using testsupport::LoopbackServer;

// Restores the default limits after a test shortened them.
class PullkitTest : public testsupport::InTempDir {
 protected:
  void TearDown() override {
    pullkit::limits() = pullkit::Limits{};
    InTempDir::TearDown();
  }
};

// A server with the answers the status and header cases need. It records the headers of every
// request by path.
class HttpFetch : public PullkitTest {
 protected:
  void SetUp() override {
    PullkitTest::SetUp();
    auto& s = server.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("ETag", "\"v1\"");
      res.set_header("Last-Modified", "Tue, 15 Nov 1994 12:45:26 GMT");
      res.set_content("the page", "text/plain");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("ETag", "\"e404\"");
      res.set_content("not here", "text/plain");
    });
    s.Get("/conditional", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("If-None-Match") == "\"v1\"") {
        res.status = 304;
        return;
      }
      res.set_content("fresh", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    redirect("/r301", 301, "/ok");
    redirect("/r302", 302, "/r301");
    redirect("/r301to404", 301, "/missing");
    redirect("/r303", 303, "/ok");
    redirect("/r307", 307, "/ok");
    redirect("/relative", 302, "ok");
    redirect("/to-file", 302, "file:///etc/passwd");
    redirect("/to-ftp", 301, "ftp://127.0.0.1/x");
    redirect("/loop-a", 302, "/loop-b");
    redirect("/loop-b", 302, "/loop-a");
    // Five hops, then the page.
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int hop = std::stoi(req.matches[1]);
      if (hop < 5) {
        res.set_redirect("/chain/" + std::to_string(hop + 1), 302);
      } else {
        res.set_content("end of chain", "text/plain");
      }
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(m_mutex);
      m_seen[req.path] = req.headers;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.start();
  }

  void redirect(const std::string& from, int code, const std::string& to) {
    server.server().Get(from, [code, to](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", to);
      res.set_content("moved", "text/plain");
    });
  }

  httplib::Headers seen(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_seen[path];
  }

  LoopbackServer server;

 private:
  std::mutex m_mutex;
  std::map<std::string, httplib::Headers> m_seen;
};

struct StatusCase {
  const char* path;
  long status;
  const char* data;
  const char* finalPath;
  std::optional<std::string> etag;  // nullopt: present without a value
};

TEST_F(HttpFetch, AnswersAndRedirectsReportTheirStatus) {
  const std::string lastModified = "Tue, 15 Nov 1994 12:45:26 GMT";
  const StatusCase cases[] = {
      {"/ok", 200, "the page", "/ok", "\"v1\""},
      {"/plain", 200, "plain", "/plain", std::nullopt},
      {"/missing", 404, "not here", "/missing", "\"e404\""},
      {"/r301", 301, "the page", "/ok", "\"v1\""},
      {"/r302", 302, "the page", "/ok", "\"v1\""},
      {"/r301to404", 301, "not here", "/missing", "\"e404\""},
      {"/r303", 200, "the page", "/ok", "\"v1\""},
      {"/r307", 200, "the page", "/ok", "\"v1\""},
      {"/relative", 302, "the page", "/ok", "\"v1\""},
      {"/empty", 200, "", "/empty", std::nullopt},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.path);
    FetchResult r = pullkit::fetch(server.url(c.path));
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.url, server.url(c.finalPath));
    ASSERT_TRUE(r.etag.has_value());
    EXPECT_EQ(*r.etag, c.etag);
    ASSERT_TRUE(r.lastmodified.has_value());
    if (std::string(c.finalPath) == "/ok") {
      EXPECT_EQ(*r.lastmodified, lastModified);
    } else {
      EXPECT_FALSE(r.lastmodified->has_value());
    }
  }
}

TEST_F(HttpFetch, ConditionalRequestAnswered304HasEmptyData) {
  FetchResult r = pullkit::fetch(server.url("/conditional"), "\"v1\"");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(pullkit::fetch(server.url("/conditional"), "").data, "fresh");
}

TEST_F(HttpFetch, SchemeIsCaseInsensitive) {
  std::string url = server.url("/ok");
  url.replace(0, 4, "HtTP");
  FetchResult r = pullkit::fetch(url);
  EXPECT_EQ(r.data, "the page");
  EXPECT_EQ(r.status, 200);
}

struct HeaderCase {
  const char* name;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::string agent;
  std::optional<std::string> wantIfNoneMatch;
  std::optional<std::string> wantIfModifiedSince;
};

TEST_F(HttpFetch, SendsAgentAlwaysAndConditionalHeadersOnlyWithValues) {
  const HeaderCase cases[] = {
      {"defaults", std::nullopt, std::nullopt, pullkit::USER_AGENT, std::nullopt, std::nullopt},
      {"empty values", "", "", "Brannix/1.0", std::nullopt, std::nullopt},
      {"both given", "\"abc\"", "Tue, 15 Nov 1994 12:45:26 GMT", "Melvar1.0", "\"abc\"",
       "Tue, 15 Nov 1994 12:45:26 GMT"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    pullkit::fetch(server.url("/r302"), c.etag, c.lastModified, c.agent);
    // The headers go with every hop of the redirect chain.
    for (const char* path : {"/r302", "/r301", "/ok"}) {
      httplib::Headers got = seen(path);
      auto agent = got.find("User-Agent");
      ASSERT_NE(agent, got.end()) << path;
      EXPECT_EQ(agent->second, c.agent) << path;
      auto inm = got.find("If-None-Match");
      EXPECT_EQ(inm == got.end() ? std::nullopt : std::optional(inm->second), c.wantIfNoneMatch);
      auto ims = got.find("If-Modified-Since");
      EXPECT_EQ(ims == got.end() ? std::nullopt : std::optional(ims->second),
                c.wantIfModifiedSince);
    }
  }
}

TEST_F(HttpFetch, RedirectFailures) {
  const std::pair<const char*, FetchFailure> cases[] = {
      {"/to-file", FetchFailure::RedirectScheme},
      {"/to-ftp", FetchFailure::RedirectScheme},
      {"/loop-a", FetchFailure::RedirectLoop},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    try {
      pullkit::fetch(server.url(path));
      ADD_FAILURE() << "fetch did not fail";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.failure(), failure) << e.what();
    }
  }
  EXPECT_EQ(pullkit::fetch(server.url("/chain/0")).data, "end of chain");
  pullkit::limits().maxRedirects = 4;
  try {
    pullkit::fetch(server.url("/chain/0"));
    ADD_FAILURE() << "a chain past the limit was followed";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::RedirectLoop) << e.what();
  }
}

TEST_F(HttpFetch, FetchRefusesContentPastItsBound) {
  pullkit::limits().maxFetchBytes = 4;
  try {
    pullkit::fetch(server.url("/ok"));
    ADD_FAILURE() << "fetch did not fail";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::TooLarge);
  }
  pullkit::limits().maxFetchBytes = 8;
  EXPECT_EQ(pullkit::fetch(server.url("/ok")).data, "the page");
}

// A server that answers one connection with raw bytes, for answers no HTTP server would give.
class RawServer {
 public:
  // Sends `answer` after the request's headers, then waits `hold` before closing.
  explicit RawServer(std::string answer, std::chrono::milliseconds hold = {})
      : m_answer(std::move(answer)), m_hold(hold) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(m_listener, 1) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RawServer() { finish(); }
  // The request as it came over the wire, once the connection is over.
  std::string received() {
    finish();
    return m_request;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

 private:
  void finish() {
    if (!m_thread.joinable()) return;
    shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
  }

  void serve() {
    int c = accept(m_listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    while (m_request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      m_request.append(buf, static_cast<std::size_t>(n));
    }
    send(c, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(m_hold);
    ::close(c);
  }

  std::string m_answer;
  std::string m_request;
  std::chrono::milliseconds m_hold;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST_F(PullkitTest, BrokenAnswersAndConnectionsFail) {
  pullkit::limits().stallTimeout = std::chrono::milliseconds(1000);
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds hold;
    FetchFailure failure;
  };
  const Case cases[] = {
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", {},
       FetchFailure::ConnectionLost},
      {"malformed status line", "garbage that is not HTTP\r\n\r\n", {},
       FetchFailure::MalformedAnswer},
      {"nothing at all", "", {}, FetchFailure::ConnectionLost},
      {"stalls in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome",
       std::chrono::milliseconds(2500), FetchFailure::ConnectionLost},
      {"stalls before answering", "", std::chrono::milliseconds(2500),
       FetchFailure::ConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.answer, c.hold);
    try {
      pullkit::fetch(raw.url());
      ADD_FAILURE() << "fetch did not fail";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
      EXPECT_NE(std::string(e.what()).find(raw.url()), std::string::npos) << e.what();
    }
  }
}

TEST_F(PullkitTest, EmptyAgentIsSentAsAnEmptyHeader) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(pullkit::fetch(raw.url(), std::nullopt, std::nullopt, "").data, "ok");
  std::string request = raw.received();
  EXPECT_NE(request.find("\r\nUser-Agent:"), std::string::npos) << request;
  EXPECT_EQ(request.find("\r\nUser-Agent: Pullkit"), std::string::npos) << request;
}

TEST_F(PullkitTest, UnusableAddressesFail) {
  // A port nothing listens on: bind one, then let it go.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  const std::pair<std::string, FetchFailure> cases[] = {
      {"http:///", FetchFailure::BadAddress},
      {"http://:80/path", FetchFailure::BadAddress},
      {"http://", FetchFailure::BadAddress},
      {"http://127.0.0.1:99999/", FetchFailure::BadAddress},
      {refused, FetchFailure::Connect},
  };
  for (const auto& [url, failure] : cases) {
    SCOPED_TRACE(url);
    try {
      pullkit::fetch(url);
      ADD_FAILURE() << "fetch did not fail";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.failure(), failure) << e.what();
    }
  }
}

TEST_F(PullkitTest, NonHttpSourcesAreFilesOrLiteralText) {
  testsupport::writeFile("local.txt", "line one\nline two\n");
  std::filesystem::create_directory("a-directory");
  const std::pair<std::string, std::string> cases[] = {
      {"local.txt", "line one\nline two\n"},
      {(dir / "local.txt").string(), "line one\nline two\n"},
      {"a-directory", "a-directory"},
      {"no such file", "no such file"},
      {"", ""},
      {"C:\\talvori\\version.dat", "C:\\talvori\\version.dat"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
      {"file:///etc/hostname", "file:///etc/hostname"},
  };
  for (const auto& [source, data] : cases) {
    SCOPED_TRACE(source);
    FetchResult r = pullkit::fetch(source);
    EXPECT_EQ(r.data, data);
    EXPECT_FALSE(r.etag.has_value());
    EXPECT_FALSE(r.lastmodified.has_value());
    EXPECT_FALSE(r.url.has_value());
    EXPECT_FALSE(r.status.has_value());
  }
}

TEST(PullkitStdin, DashReadsAllOfStandardInputAndClosesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char path[] = "/tmp/brannix-stdin-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "from stdin\n", 11), 11);
  ::close(fd);
  EXPECT_EXIT(
      {
        if (std::freopen(path, "r", stdin) == nullptr) std::_Exit(2);
        FetchResult r = pullkit::fetch("-");
        bool closed = fcntl(0, F_GETFD) == -1;
        std::_Exit(r.data == "from stdin\n" && !r.url && !r.status && closed ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  std::remove(path);
}

// A caller's stream that carries an address and a status, and says when it is closed.
class RecordingStream : public pullkit::SourceStream {
 public:
  RecordingStream(std::string text, bool* closed) : m_text(std::move(text)), m_closed(closed) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (m_fail) throw FetchError(FetchFailure::Read, "recording stream", "broken");
    std::size_t n = std::min<std::size_t>({size, 3, m_text.size() - m_pos});
    std::memcpy(buffer, m_text.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  void close() override { *m_closed = true; }
  std::optional<std::string> url() const override { return "mem://here"; }
  std::optional<long> status() const override { return 418; }
  bool m_fail = false;

 private:
  std::string m_text;
  std::size_t m_pos = 0;
  bool* m_closed;
};

TEST(PullkitCallerStream, IsReadToItsEndAndClosed) {
  bool closed = false;
  FetchResult r = pullkit::fetch(std::make_unique<RecordingStream>("a caller's text", &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.data, "a caller's text");
  EXPECT_EQ(r.url, "mem://here");
  EXPECT_EQ(r.status, 418);
  EXPECT_FALSE(r.etag.has_value());

  r = pullkit::fetch(pullkit::streamOf(std::make_unique<std::istringstream>("plain stream")));
  EXPECT_EQ(r.data, "plain stream");
  EXPECT_FALSE(r.url.has_value());
  EXPECT_FALSE(r.status.has_value());

  auto failing = std::make_unique<RecordingStream>("x", &closed);
  failing->m_fail = true;
  EXPECT_THROW(pullkit::fetch(std::move(failing)), FetchError);
}

TEST_F(PullkitTest, PullKitStreamsTheBodyAsItIsRead) {
  // The server holds back the rest of a large body until the client has read its first piece;
  // a client that gathered the whole body first would only see the release after a timeout.
  std::mutex mutex;
  std::condition_variable cv;
  bool firstPieceRead = false;
  std::atomic<bool> releasedByTimeout{false};
  const std::size_t piece = 64 * 1024;
  const std::size_t pieces = 64;

  LoopbackServer server;
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(piece * pieces, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == piece) {
                                 std::unique_lock lock(mutex);
                                 if (!cv.wait_for(lock, std::chrono::seconds(5),
                                                  [&] { return firstPieceRead; })) {
                                   releasedByTimeout = true;
                                 }
                               }
                               std::string chunk(piece, static_cast<char>('a' + offset / piece % 26));
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  server.start();

  auto stream = pullkit::pullKit(server.url("/big"));
  std::vector<char> buffer(8096);
  std::size_t total = stream->read(buffer.data(), buffer.size());
  ASSERT_GT(total, 0u);
  EXPECT_EQ(buffer[0], 'a');
  {
    std::lock_guard lock(mutex);
    firstPieceRead = true;
  }
  cv.notify_all();
  while (std::size_t n = stream->read(buffer.data(), buffer.size())) total += n;
  stream->close();
  EXPECT_EQ(total, piece * pieces);
  EXPECT_FALSE(releasedByTimeout);
}

// https is fetched over TLS with the certificate verified.
class HttpsFetch : public PullkitTest {
 protected:
  void SetUp() override {
    PullkitTest::SetUp();
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>("cert.pem", "key.pem"));
    server->server().Get("/secure", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("secret of " + req.get_header_value("User-Agent"), "text/plain");
    });
    server->server().Get("/back-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/plain"), 302);
    });
    plain.server().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain again", "text/plain");
    });
    plain.start();
    server->start();
  }
  std::string httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  std::unique_ptr<LoopbackServer> server;
  LoopbackServer plain;
};

TEST_F(HttpsFetch, VerifiesTheCertificate) {
  try {
    pullkit::fetch(httpsUrl("/secure"));
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::Tls) << e.what();
  }

  pullkit::limits().caFile = (dir / "cert.pem").string();
  FetchResult r = pullkit::fetch(httpsUrl("/secure"), std::nullopt, std::nullopt, "Brannix/1.0");
  EXPECT_EQ(r.data, "secret of Brannix/1.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, httpsUrl("/secure"));

  r = pullkit::fetch(httpsUrl("/back-to-http"));
  EXPECT_EQ(r.data, "plain again");
  EXPECT_EQ(r.status, 302);
}

}  // namespace
