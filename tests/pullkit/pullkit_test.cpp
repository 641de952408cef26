#include "pullkit/pullkit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

// Name lookups of hosts under ".stuck.test" hang until the test lets them go, as those of a
// resolver that does not answer do. Everything else goes to the system's lookup.
namespace stuck {
// Guards waiting and released, which are shared by the lookup threads, the test and its watchdog.
// Each change of either is followed by a notify on changed, so a waiter may wait for both kinds.
// released is not set back to false: a later lookup of such a host in the same process returns at
// once.
std::mutex mutex;
std::condition_variable changed;
int waiting = 0;
bool released = false;
}  // namespace stuck

// A definition in the program itself comes before the C library's when symbols are resolved, so
// calls from the libraries it uses arrive here as well. RTLD_NEXT then finds the definition that
// comes after this one, the system's, and the static keeps it from being looked up more than once.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || !std::string_view(node).ends_with(".stuck.test")) {
    return real(node, service, hints, result);
  }
  std::unique_lock lock(stuck::mutex);
  // Counts the lookups that hang right now: up before the wait, down after it. The wait gives the
  // mutex up, so the test can read the count meanwhile. A test that sees 1 knows that a thread is
  // still held in here, and can later wait for 0.
  ++stuck::waiting;
  stuck::changed.notify_all();
  stuck::changed.wait(lock, [] { return stuck::released; });
  --stuck::waiting;
  stuck::changed.notify_all();
  return EAI_AGAIN;
}

namespace {

using pullkit::Bounds;
using pullkit::FetchError;
using pullkit::FetchFailure;
using pullkit::FetchResult;
using std::chrono::milliseconds;
using testsupport::LoopbackServer;

using PullkitTest = testsupport::InTempDir;

// fetch() with the default arguments but for the transport, and `bounds` when given.
FetchResult fetchWith(const std::string& source, const pullkit::Transport& transport,
                      Bounds bounds = {}) {
  // Replaces the transport that came inside `bounds`, so a caller sets transport limits through
  // `transport` alone and uses `bounds` for the limits of the call, as in Bounds{100, {}}.
  bounds.transport = transport;
  return pullkit::fetch(source, std::nullopt, std::nullopt, pullkit::USER_AGENT, bounds);
}

// Runs `fetch` and returns the failure it threw; fails the test when it threw none.
std::optional<FetchError> failureOf(const std::function<void()>& fetch) {
  // Only a FetchError is caught. Anything else leaves this function and is reported by the test
  // framework as an exception of the test. The error is returned by value, so it can be examined
  // after the handler has ended.
  try {
    fetch();
  } catch (const FetchError& e) {
    return e;
  }
  ADD_FAILURE() << "fetch did not fail";
  return std::nullopt;
}

// Expects `fetch` to fail with `failure`, its message naming each of `mentions`.
void expectFailure(const std::function<void()>& fetch, FetchFailure failure,
                   const std::vector<std::string>& mentions = {}) {
  std::optional<FetchError> e = failureOf(fetch);
  // failureOf has already recorded that nothing was thrown, and there is no error to look at.
  if (!e) return;
  EXPECT_EQ(e->failure(), failure) << e->what();
  for (const std::string& text : mentions) {
    EXPECT_NE(std::string(e->what()).find(text), std::string::npos) << e->what();
  }
}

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
    s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("go away", "text/plain");
    });
    s.Get("/r301-nowhere", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_content("moved, but not saying where", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(1000));
      res.set_content("at last", "text/plain");
    });
    s.Get("/slow-redirect", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(400));
      res.set_redirect("/slow-page", 302);
    });
    s.Get("/slow-page", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(400));
      res.set_content("slow page", "text/plain");
    });
    redirect("/r301", 301, "/ok");
    redirect("/r302", 302, "/r301");
    redirect("/r301to404", 301, "/missing");
    redirect("/r302to404", 302, "/missing");
    redirect("/r302to403", 302, "/forbidden");
    redirect("/to-mailto", 302, "mailto:x@example.org");
    redirect("/to-data", 301, "data:text/plain;base64,aGVsbG8=");
    redirect("/to-no-host", 302, "http://");
    redirect("/to-garbage", 302, "http://[::1");
    redirect("/to-empty", 302, "");
    redirect("/to-network-path-no-host", 302, "///ok");
    // Lenient absolute targets name this server, whose port is known only once it runs.
    const std::pair<const char*, std::string> lenient[] = {
        {"/to-one-slash", "http:/"}, {"/to-three-slashes", "http:///"}, {"/to-no-slash", "http:"}};
    for (const auto& route : lenient) {
      s.Get(route.first,
            [this, scheme = route.second](const httplib::Request&, httplib::Response& res) {
              res.status = 302;
              res.set_header("Location", server.url("/ok").replace(0, 7, scheme));
            });
    }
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
      ++m_requests;
      m_seen[req.path] = req.headers;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.start();
  }

  void redirect(const std::string& from, int code, const std::string& to) {
    // The values are captured by copy, since the handler runs long after this call has returned.
    // The body "moved" is there to be noticed: a followed redirect must give the final page's data
    // and never this text.
    server.server().Get(from, [code, to](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", to);
      res.set_content("moved", "text/plain");
    });
  }

  httplib::Headers seen(const std::string& path) {
    std::lock_guard lock(m_mutex);
    // Indexing the map makes an empty entry for a path that was not asked for. An empty result
    // therefore means that no request came, as a real one carries at least a Host header.
    return m_seen[path];
  }
  int requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  LoopbackServer server;

 private:
  std::mutex m_mutex;
  std::map<std::string, httplib::Headers> m_seen;
  int m_requests = 0;
};

struct StatusCase {
  const char* path;
  long status;
  const char* data;
  const char* finalPath;
  // Two levels are folded into one here: the test asserts that the result has an etag entry and
  // compares only what is inside it. /plain sends no ETag, so its entry is there and empty.
  std::optional<std::string> etag;  // nullopt: present without a value
};

TEST(Success, IsExactlyTheTwoHundreds) {
  const std::pair<long, bool> cases[] = {
      {0, false},  {101, false}, {199, false}, {200, true},  {204, true},
      {206, true}, {299, true},  {300, false}, {304, false}, {404, false},
  };
  for (const auto& [code, success] : cases) EXPECT_EQ(pullkit::isSuccess(code), success) << code;
}

// The status of a chain is that of its first 301 or 302, even when the page was fetched: /r302
// goes through /r301 to /ok and reports 302, and /r301to404 reports 301 although it ends in a 404.
// The codes 303 and 307 do not count that way, so /r303 and /r307 report the 200 of the page. The
// address in the result is the one where the chain ended.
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

// The second argument goes out as If-None-Match, and the route answers the matching "v1" with a
// 304 and no body. The empty value of the second call matches nothing, so the page is sent in
// full.
TEST_F(HttpFetch, ConditionalRequestAnswered304HasEmptyData) {
  FetchResult r = pullkit::fetch(server.url("/conditional"), "\"v1\"");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(pullkit::fetch(server.url("/conditional"), "").data, "fresh");
}

struct FinalCodeCase {
  const char* path;
  // Empty for a plain 200, unlike the status of a FetchResult, which is 200 for the same address.
  std::optional<long> status;  // what status() reports: the first 301/302, or the error's code
  long finalCode;              // the code of the answer that ended the chain
  const char* data;
};

// status() and finalCode() look at different ends of the chain: /r302to403 gives 302 for the first
// and 403 for the second. A redirect that names no target ends the chain itself, so both are 301
// for /r301-nowhere.
TEST_F(HttpFetch, StreamTellsTheCodeThatEndedTheChain) {
  const FinalCodeCase cases[] = {
      {"/ok", std::nullopt, 200, "the page"},
      {"/missing", 404, 404, "not here"},
      {"/r301", 301, 200, "the page"},
      {"/r302to404", 302, 404, "not here"},
      {"/r302to403", 302, 403, "go away"},
      {"/r301-nowhere", 301, 301, "moved, but not saying where"},
  };
  for (const FinalCodeCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto stream = pullkit::pullKit(server.url(c.path));
    EXPECT_EQ(stream->status(), c.status);
    EXPECT_EQ(stream->finalCode(), c.finalCode);
    std::string data(64, '\0');
    // One read is enough for these short bodies; the resize cuts the 64 NUL characters down to the
    // bytes that came.
    data.resize(stream->read(data.data(), data.size()));
    EXPECT_EQ(data, c.data);
    stream->close();
  }
  // Streams that are no HTTP answers have no final code.
  EXPECT_EQ(pullkit::pullKit("literal text")->finalCode(), std::nullopt);
}

TEST_F(HttpFetch, RedirectWithoutLocationIsTheResult) {
  FetchResult r = pullkit::fetch(server.url("/r301-nowhere"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.data, "moved, but not saying where");
  EXPECT_EQ(r.url, server.url("/r301-nowhere"));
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
    // /r302 leads over /r301 to /ok, so one fetch leaves three recorded requests to look at. The
    // next case overwrites them under the same paths.
    pullkit::fetch(server.url("/r302"), c.etag, c.lastModified, c.agent);
    // The headers go with every hop of the redirect chain.
    for (const char* path : {"/r302", "/r301", "/ok"}) {
      httplib::Headers got = seen(path);
      auto agent = got.find("User-Agent");
      ASSERT_NE(agent, got.end()) << path;
      EXPECT_EQ(agent->second, c.agent) << path;
      auto inm = got.find("If-None-Match");
      // A header that is absent becomes an empty optional, so one comparison covers both wishes:
      // sent with this value, or not sent. An empty string passed by the caller must count as no
      // value and send no header.
      EXPECT_EQ(inm == got.end() ? std::nullopt : std::optional(inm->second), c.wantIfNoneMatch);
      auto ims = got.find("If-Modified-Since");
      EXPECT_EQ(ims == got.end() ? std::nullopt : std::optional(ims->second),
                c.wantIfModifiedSince);
    }
  }
}

// In each case the message has to name the address the caller asked for, not only the target that
// was refused. The two loop routes point at each other and so never reach a page; they end at the
// redirect limit and not in a scheme failure.
TEST_F(HttpFetch, RedirectFailures) {
  const std::pair<const char*, FetchFailure> cases[] = {
      {"/to-file", FetchFailure::RedirectScheme},
      {"/to-ftp", FetchFailure::RedirectScheme},
      {"/to-mailto", FetchFailure::RedirectScheme},
      {"/to-data", FetchFailure::RedirectScheme},
      {"/to-no-host", FetchFailure::RedirectScheme},
      {"/to-garbage", FetchFailure::RedirectScheme},
      {"/to-empty", FetchFailure::RedirectScheme},
      {"/to-network-path-no-host", FetchFailure::RedirectScheme},
      {"/to-one-slash", FetchFailure::RedirectScheme},
      {"/to-three-slashes", FetchFailure::RedirectScheme},
      {"/to-no-slash", FetchFailure::RedirectScheme},
      {"/loop-a", FetchFailure::RedirectLoop},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    expectFailure([&] { pullkit::fetch(server.url(path)); }, failure, {server.url(path)});
  }
  // No unusable target was followed anywhere, not even to the page the lenient ones name.
  EXPECT_TRUE(seen("/ok").empty());
  EXPECT_EQ(pullkit::fetch(server.url("/chain/0")).data, "end of chain");
  pullkit::Transport transport;
  // One less than the five redirects of /chain/0, which the default transport has just followed to
  // the end. The fifth is refused, and the failure is the same kind as for a true loop.
  transport.maxRedirects = 4;
  try {
    fetchWith(server.url("/chain/0"), transport);
    ADD_FAILURE() << "a chain past the limit was followed";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::RedirectLoop) << e.what();
  }
}

// "the page" is 8 bytes long. A bound of 4 refuses it and a bound of 8 takes it, so content of
// exactly the bound's size is still allowed.
TEST_F(HttpFetch, FetchRefusesContentPastItsBound) {
  pullkit::Transport transport;
  transport.maxFetchBytes = 4;
  try {
    fetchWith(server.url("/ok"), transport);
    ADD_FAILURE() << "fetch did not fail";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::TooLarge);
  }
  transport.maxFetchBytes = 8;
  EXPECT_EQ(fetchWith(server.url("/ok"), transport).data, "the page");
}

TEST_F(HttpFetch, LenientAddressesFailBeforeAnyRequest) {
  const std::string place = "127.0.0.1:" + std::to_string(server.port()) + "/ok";
  for (const char* scheme : {"http", "https", "HtTp"}) {
    for (const char* between : {":/", ":///", ":"}) {
      const std::string url = scheme + (between + place);
      SCOPED_TRACE(url);
      expectFailure([&] { pullkit::fetch(url); }, FetchFailure::BadAddress, {url});
    }
  }
  // Checked before the well-formed fetch below, which is the first request the server gets to
  // count.
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(pullkit::fetch("http://" + place).data, "the page");
}

TEST_F(HttpFetch, CallBoundsTheBodyItReads) {
  const std::string url = server.url("/ok");  // "the page": 8 bytes, length announced
  expectFailure(
      [&] {
        pullkit::fetch(url, std::nullopt, std::nullopt, "a", Bounds{7, {}});
      },
      FetchFailure::TooLarge, {url, "7 bytes"});
  expectFailure(
      [&] {
        pullkit::pullKit(url, std::nullopt, std::nullopt, "a", Bounds{7, {}});
      },
      FetchFailure::TooLarge, {url});
  EXPECT_EQ(pullkit::fetch(url, std::nullopt, std::nullopt, "a", Bounds{8, {}}).data, "the page");
  // The call's bound comes on top of the transport's memory bound, which still holds.
  pullkit::Transport transport;
  transport.maxFetchBytes = 7;
  expectFailure([&] { fetchWith(url, transport, Bounds{100, {}}); }, FetchFailure::TooLarge);
  // Sources that are no HTTP answers are bounded alike.
  testsupport::writeFile("local.txt", "eleven byte");
  for (const char* source : {"local.txt", "literal text"}) {
    SCOPED_TRACE(source);
    expectFailure(
        [&] {
          pullkit::fetch(source, std::nullopt, std::nullopt, "a", Bounds{10, {}});
        },
        FetchFailure::TooLarge, {"10 bytes"});
  }
  EXPECT_EQ(pullkit::fetch("local.txt", std::nullopt, std::nullopt, "a", Bounds{11, {}}).data,
            "eleven byte");
}

struct DeadlineCase {
  const char* path;
  milliseconds deadline;
  const char* named;  // the address the failure names: where the chain was when time ran out
};

TEST_F(HttpFetch, DeadlineSpansTheWholeFetch) {
  const DeadlineCase cases[] = {
      {"/slow", milliseconds(300), "/slow"},                // the answer itself comes too late
      {"/slow-redirect", milliseconds(600), "/slow-page"},  // each hop in time, the chain not
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url(c.path);
    expectFailure(
        [&] {
          pullkit::fetch(url, std::nullopt, std::nullopt, "a", Bounds{{}, c.deadline});
        },
        FetchFailure::TimedOut, {server.url(c.named), std::to_string(c.deadline.count()) + " ms"});
  }
  EXPECT_EQ(pullkit::fetch(server.url("/slow-redirect"), std::nullopt, std::nullopt, "a",
                           Bounds{{}, milliseconds(20'000)})
                .data,
            "slow page");
}

// The stop ends a one-call fetch wherever it waits, with FetchFailure::Stopped, long before the
// server would have let it end; the next fetch is not hurt.
struct StopCase {
  const char* label;
  const char* path;                                                  // on the fixture's server
  enum Moment { BeforeTheCall, ServerReached, BodyStarted } moment;  // of the stop
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StoppedFetch : public PullkitTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    PullkitTest::SetUp();
    auto& s = server.server();
    // Answers once the test lets it, or after 20 s.
    s.Get("/answer-later", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      testsupport::waitUntil([this] { return released.load(); });
      answered = true;
      res.set_content("at last", "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      body.serve(res);
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    server.start();
  }
  void TearDown() override {
    released = true;
    body.release();
    PullkitTest::TearDown();
  }

  std::atomic<int> asked{0};
  std::atomic<bool> released{false};
  std::atomic<bool> answered{false};
  testsupport::SlowBody body{std::string(std::size_t{64} << 10, 'b')};
  LoopbackServer server;  // last: stopped before what its handlers use goes
};

TEST_P(StoppedFetch, EndsWithStoppedBeforeTheServerIsDone) {
  const StopCase& c = GetParam();
  std::stop_source stop;
  if (c.moment == StopCase::BeforeTheCall) stop.request_stop();
  std::jthread stopper([&] {
    if (c.moment == StopCase::BeforeTheCall) return;
    if (testsupport::waitUntil(
            [&] { return asked > 0 && (c.moment != StopCase::BodyStarted || body.started()); })) {
      stop.request_stop();
    }
  });
  Bounds bounds;
  bounds.stop = stop.get_token();
  const std::string url = server.url(c.path);
  expectFailure([&] { pullkit::fetch(url, std::nullopt, std::nullopt, "a", bounds); },
                FetchFailure::Stopped, {"stopped: " + url});
  EXPECT_EQ(asked, c.moment == StopCase::BeforeTheCall ? 0 : 1);
  EXPECT_FALSE(answered) << "the fetch waited for the answer";
  EXPECT_FALSE(body.finished()) << "the fetch waited for the whole body";
  released = true;
  body.release();
  EXPECT_EQ(pullkit::fetch(server.url("/plain")).data, "plain");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StoppedFetch,
    ::testing::Values(StopCase{"BeforeTheCall", "/answer-later", StopCase::BeforeTheCall},
                      StopCase{"WhileTheAnswerIsAwaited", "/answer-later", StopCase::ServerReached},
                      StopCase{"WhileTheBodyArrives", "/slow-body", StopCase::BodyStarted}),
    [](const auto& info) { return std::string(info.param.label); });

// A server that answers one connection with raw bytes, for answers no HTTP server would give.
class RawServer {
 public:
  // Talks to the one client on `socket` after its request's headers have arrived.
  using Talk = std::function<void(int socket)>;

  // Sends `answer` after the request's headers, then waits `hold` before closing.
  explicit RawServer(std::string answer, std::chrono::milliseconds hold = {})
      : RawServer([answer = std::move(answer), hold](int c) {
          sendAll(c, answer);
          std::this_thread::sleep_for(hold);
        }) {}

  explicit RawServer(Talk talk) : m_talk(std::move(talk)) {
    m_thread = std::thread([this] { serve(); });
  }
  ~RawServer() { finish(); }
  // The request as it came over the wire, once the connection is over.
  std::string received() {
    finish();
    return m_request;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/x"; }

  // Sends all of `bytes`; false once the client has gone.
  static bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return.
      // Without it the SIGPIPE would end the whole test program. send() may take only part of the
      // bytes, so the loop goes on with the rest.
      ssize_t n = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void finish() {
    if (!m_thread.joinable()) return;
    shutdown(m_listener.fd(), SHUT_RDWR);
    m_thread.join();
  }

  void serve() {
    int c = accept(m_listener.fd(), nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    while (m_request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      m_request.append(buf, static_cast<std::size_t>(n));
    }
    m_talk(c);
    ::close(c);
  }

  Talk m_talk;
  std::string m_request;
  testsupport::LoopbackSocket m_listener{1};
  std::thread m_thread;
};

TEST_F(PullkitTest, BrokenAnswersAndConnectionsFail) {
  pullkit::Transport transport;
  transport.stallTimeout = std::chrono::milliseconds(1000);
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds hold;
    FetchFailure failure;
  };
  const Case cases[] = {
      {"body cut off",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
       {},
       FetchFailure::ConnectionLost},
      {"malformed status line",
       "garbage that is not HTTP\r\n\r\n",
       {},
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
      fetchWith(raw.url(), transport);
      ADD_FAILURE() << "fetch did not fail";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
      EXPECT_NE(std::string(e.what()).find(raw.url()), std::string::npos) << e.what();
    }
  }
}

using testsupport::FaultReply;
using testsupport::FaultServer;
using Protocol = FaultServer::Protocol;

const FaultReply RESET = FaultReply::fault(FaultReply::Reset),
                 CLOSE = FaultReply::fault(FaultReply::Close),
                 STREAM_RESET = FaultReply::fault(FaultReply::StreamReset),
                 GOAWAY = FaultReply::fault(FaultReply::GoAway);
const FaultReply ANSWER = FaultReply::answer(200, "the body");

// A transport for `server`: its certificate trusted, pauses between tries shortened.
pullkit::Transport transportFor(const FaultServer& server, milliseconds pause = milliseconds(10)) {
  pullkit::Transport transport;
  transport.caFile = server.caFile();
  transport.retryPause = pause;
  return transport;
}

// A refused connect uses up a try but is not counted in `requests`. With one refusal and one
// reset, as in Http1RefusedThenResetThenAnswered, the third try gets the answer, and the server
// has seen 2 requests.
struct TransientCase {
  const char* label;
  Protocol protocol;
  std::vector<FaultReply> first;  // the replies to the first requests; every later one: ANSWER
  int refused;                    // connects refused before any of them
  std::optional<FetchFailure> failure;  // none: the answer is fetched
  int requests;                         // that reach the server
  milliseconds pause = milliseconds(10);
};

// The test framework finds this function by the type of its argument and prints the label for a
// failed case, not the bytes of the struct.
void PrintTo(const TransientCase& c, std::ostream* os) { *os << c.label; }

// Transport faults before any byte of the answer: the request goes again on a fresh connection,
// at most Transport::tries times, and only then fails as it would have without the tries. An
// answer that came, an error status too, is taken as it is.
class TransientFault : public PullkitTest, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientFault, IsTriedAgainBeforeItCounts) {
  const TransientCase& c = GetParam();
  const std::vector<FaultReply> first = c.first;
  FaultServer server(
      c.protocol,
      [first](int n, const std::string&) {
        // n counts the requests from 0. With one RESET in the list, request 0 is reset and request
        // 1 and all later ones get ANSWER.
        return n < static_cast<int>(first.size()) ? first[n] : ANSWER;
      },
      dir);
  testsupport::refuseConnections(server.port(), c.refused);
  std::optional<FetchResult> result;
  std::optional<FetchError> error;
  try {
    result = fetchWith(server.url("/version.dat"), transportFor(server, c.pause));
  } catch (const FetchError& e) {
    error = e;
  }
  // Taken back before the first check, because a failed ASSERT leaves the function at once.
  // Http1RefusedEveryTime asks for more refusals than there are tries, and what is left over must
  // not reach a later test.
  testsupport::refuseConnections(0, 0);
  EXPECT_EQ(server.requests(), c.requests);
  if (c.failure) {
    ASSERT_TRUE(error) << "fetched";
    EXPECT_EQ(error->failure(), *c.failure) << error->what();
    EXPECT_NE(std::string(error->what()).find(server.url("/version.dat")), std::string::npos);
    return;
  }
  ASSERT_FALSE(error) << error->what();
  // The expected answer is the reply to the last request. In Http1ErrorStatusIsAnAnswer that is
  // entry 0 of the list, the 503, which must be passed on and not tried again. In Http1ResetOnce
  // there are 2 requests and only 1 entry, so it is ANSWER.
  const FaultReply& answer =
      c.requests > 0
          ? (c.requests <= static_cast<int>(first.size()) ? first[c.requests - 1] : ANSWER)
          : ANSWER;
  EXPECT_EQ(result->data, answer.body);
  EXPECT_EQ(result->status, answer.status);
}

// The pause before another try waits on the stop: the fetch ends at once, not tried again.
TEST_F(PullkitTest, AStopInThePauseBeforeAnotherTryEndsTheFetch) {
  FaultServer server(
      Protocol::Http1, [](int n, const std::string&) { return n == 0 ? RESET : ANSWER; }, dir);
  std::stop_source stop;
  std::jthread stopper([&] {
    if (testsupport::waitUntil([&] { return server.requests() > 0; })) stop.request_stop();
  });
  Bounds bounds;
  bounds.transport = transportFor(server, milliseconds(10'000));
  bounds.stop = stop.get_token();
  const std::string url = server.url("/version.dat");
  expectFailure([&] { pullkit::fetch(url, std::nullopt, std::nullopt, "a", bounds); },
                FetchFailure::Stopped, {url});
  EXPECT_EQ(server.requests(), 1);
}

const FaultReply UNAVAILABLE = FaultReply::answer(503, "try later");

// NeverRecovers lists four resets and expects three requests, which shows where the tries end. In
// NextTryPastTheConnectLimit the pause is as long as the connect timeout, so no second request is
// made. The labels become parts of the test names and must therefore be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TransientFault,
    ::testing::Values(
        TransientCase{"Http1ResetOnce", Protocol::Http1, {RESET}, 0, std::nullopt, 2},
        TransientCase{
            "Http1ResetTwiceThenAnswered", Protocol::Http1, {RESET, RESET}, 0, std::nullopt, 3},
        TransientCase{"Http1ClosedWithoutAnAnswer", Protocol::Http1, {CLOSE}, 0, std::nullopt, 2},
        TransientCase{"Http1RefusedThenAccepted", Protocol::Http1, {}, 1, std::nullopt, 1},
        TransientCase{
            "Http1RefusedThenResetThenAnswered", Protocol::Http1, {RESET}, 1, std::nullopt, 2},
        TransientCase{"Http1NeverRecovers",
                      Protocol::Http1,
                      {RESET, RESET, RESET, RESET},
                      0,
                      FetchFailure::ConnectionLost,
                      3},
        TransientCase{"Http1RefusedEveryTime", Protocol::Http1, {}, 5, FetchFailure::Connect, 0},
        TransientCase{"Http1NextTryPastTheConnectLimit",
                      Protocol::Http1,
                      {RESET},
                      0,
                      FetchFailure::ConnectionLost,
                      1,
                      pullkit::Transport{}.connectTimeout},
        TransientCase{
            "Http1ErrorStatusIsAnAnswer", Protocol::Http1, {UNAVAILABLE}, 0, std::nullopt, 1},
        TransientCase{
            "Http2StreamResetOnce", Protocol::Http2Tls, {STREAM_RESET}, 0, std::nullopt, 2},
        TransientCase{"Http2StreamResetTwiceThenAnswered",
                      Protocol::Http2Tls,
                      {STREAM_RESET, STREAM_RESET},
                      0,
                      std::nullopt,
                      3},
        TransientCase{"Http2GoAwayOnce", Protocol::Http2Tls, {GOAWAY}, 0, std::nullopt, 2},
        TransientCase{"Http2ResetOnce", Protocol::Http2Tls, {RESET}, 0, std::nullopt, 2},
        TransientCase{"Http2RefusedThenAccepted", Protocol::Http2Tls, {}, 1, std::nullopt, 1},
        TransientCase{"Http2StreamResetEveryTime",
                      Protocol::Http2Tls,
                      {STREAM_RESET, STREAM_RESET, STREAM_RESET, STREAM_RESET},
                      0,
                      FetchFailure::MalformedAnswer,
                      3},
        TransientCase{
            "Http2ErrorStatusIsAnAnswer", Protocol::Http2Tls, {UNAVAILABLE}, 0, std::nullopt, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// One bound on the headers, whichever protocol carries them: an answer within the table's bounds
// is taken over HTTP/1.1 and HTTP/2 alike, one past them fails as headers too large (also past
// what libcurl itself takes in an HTTP/2 header block), never as a lost connection, and is not
// tried again.
TEST_F(PullkitTest, HeaderBoundIsTheSameOverBothProtocols) {
  const pullkit::Transport defaults;
  const std::size_t bound = defaults.maxHeaderBytes, line = defaults.maxHeaderLine;
  const struct {
    std::size_t headerBytes;
    std::size_t longHeader;  // one line this long among them
    bool taken;
  } cases[] = {
      {bound - 3000, 0, true},     // within the bound
      {bound - 3000, line, true},  // one line at its bound among them
      {bound + 1500, 0, false},    // past the bound, within libcurl's HTTP/2 header block
      {140'000, 0, false},         // past libcurl's HTTP/2 header block too
      {250'000, 0, false},         // far past it
      {0, line + 1, false},        // one line past its bound
      {0, 110'000, false},         // past what libcurl takes in one line over HTTP/1.1
  };
  for (const Protocol protocol : {Protocol::Http1, Protocol::Http2Tls}) {
    for (const auto& c : cases) {
      // Past the line bound, HTTP/2 fails inside libcurl as an empty reply: HTTP/1.1 alone.
      if (protocol == Protocol::Http2Tls && c.longHeader > line) continue;
      SCOPED_TRACE(std::string(protocol == Protocol::Http1 ? "HTTP/1.1 " : "HTTP/2 ") +
                   std::to_string(c.headerBytes) + " with a line of " +
                   std::to_string(c.longHeader));
      FaultReply reply = FaultReply::answer(200, "the body", c.headerBytes);
      reply.longHeader = c.longHeader;
      // Captures the reply by reference. The server is declared after it and so destroyed before
      // it, which keeps the reference valid for as long as the server can use it.
      const FaultServer::Script script = [&](int, const std::string&) { return reply; };
      FaultServer server(protocol, script, dir);
      const std::string url = server.url("/version.dat");
      if (c.taken) {
        EXPECT_EQ(fetchWith(url, transportFor(server)).data, "the body");
      } else {
        expectFailure([&] { fetchWith(url, transportFor(server)); }, FetchFailure::TooLarge,
                      {url, "headers too large"});
      }
      // The default transport would try again after a lost connection, so a single request shows
      // that headers past the bound count as an answer and not as a fault.
      EXPECT_EQ(server.requests(), 1);
    }
  }
}

// Sends `head` at once, then `line` up to `count` times every `every`, until the client goes.
RawServer::Talk sendLines(std::string head, std::string line, int count, milliseconds every = {}) {
  // Everything is captured by copy, since the talk runs later on the server's thread. It ends
  // early when sendAll reports that the client has gone, so a large count costs little once the
  // client has given up. The pause comes after each line: 40 lines every 500 ms take 20 seconds.
  return [=](int c) {
    if (!RawServer::sendAll(c, head)) return;
    for (int i = 0; i < count; ++i) {
      if (!RawServer::sendAll(c, line)) return;
      std::this_thread::sleep_for(every);
    }
  };
}

TEST_F(PullkitTest, HeadersAndTrailersTogetherAreBounded) {
  pullkit::Transport transport;
  transport.maxHeaderBytes = 16'000;
  const std::string pad = ": " + std::string(100, 'a') + "\r\n";
  struct Case {
    const char* name;
    RawServer::Talk talk;
  };
  const Case cases[] = {
      // Each case would send some 20 MB if nothing stopped it.
      {"endless headers", sendLines("HTTP/1.1 200 OK\r\n", "X-Pad" + pad, 200'000)},
      {"endless chunked trailers",
       sendLines("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
                 "X-Trailer" + pad, 200'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.talk);
    expectFailure([&] { fetchWith(raw.url(), transport); }, FetchFailure::TooLarge,
                  {raw.url(), "16000 bytes"});
  }
  // A few trailers within the bound are no failure, and are not taken for headers.
  RawServer fine(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
      "ETag: \"from a trailer\"\r\nX-Trailer" +
      pad + "\r\n");
  FetchResult r = fetchWith(fine.url(), transport);
  EXPECT_EQ(r.data, "hello");
  ASSERT_TRUE(r.etag.has_value());
  EXPECT_FALSE(r.etag->has_value());
}

TEST_F(PullkitTest, BodyPastTheCallsBoundStopsAsItArrives) {
  // An endless body without a length: chunked, stopping by itself after 64 MB.
  const std::size_t piece = 64 * 1024;
  LoopbackServer server;
  server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [piece](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 1024 * piece) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string chunk(piece, 'x');
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  server.start();
  const std::string url = server.url("/endless");
  const std::size_t bound = 256 * 1024 + 1;

  expectFailure(
      [&] {
        pullkit::fetch(url, std::nullopt, std::nullopt, "a", Bounds{bound, {}});
      },
      FetchFailure::TooLarge, {url, std::to_string(bound) + " bytes"});

  // Through pullKit, the reader never gets more than the bound. (The open itself fails when
  // the body is past the bound by the time the headers are in.)
  std::unique_ptr<pullkit::SourceStream> stream;
  std::vector<char> buffer(piece);
  std::size_t total = 0;
  expectFailure(
      [&] {
        stream = pullkit::pullKit(url, std::nullopt, std::nullopt, "a", Bounds{bound, {}});
        while (std::size_t n = stream->read(buffer.data(), buffer.size())) total += n;
      },
      FetchFailure::TooLarge);
  EXPECT_LE(total, bound);
  // The failure stays: a later read fails alike.
  if (stream) {
    expectFailure([&] { stream->read(buffer.data(), buffer.size()); }, FetchFailure::TooLarge);
  }

  // The transport's memory bound reaches the transfer as well.
  pullkit::Transport transport;
  transport.maxFetchBytes = bound;
  expectFailure([&] { fetchWith(url, transport); }, FetchFailure::TooLarge, {url});
}

TEST_F(PullkitTest, TrickleBelowTheMinimumRateFailsLikeAStall) {
  pullkit::Transport transport;
  transport.stallTimeout = milliseconds(1000);
  transport.minRate = 64;
  // Two bytes a second for twenty seconds.
  RawServer raw(
      sendLines("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", "x", 40, milliseconds(500)));
  expectFailure([&] { fetchWith(raw.url(), transport); }, FetchFailure::ConnectionLost,
                {raw.url(), "64 bytes a second"});
}

TEST_F(PullkitTest, DeadlinePassesDuringASlowBody) {
  // About 1000 bytes a second for ten seconds: well above the minimum rate.
  RawServer raw(sendLines("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n", std::string(100, 'x'),
                          100, milliseconds(100)));
  auto stream =
      pullkit::pullKit(raw.url(), std::nullopt, std::nullopt, "a", Bounds{{}, milliseconds(800)});
  char buffer[4096];
  expectFailure(
      [&] {
        while (stream->read(buffer, sizeof buffer) > 0) {
        }
      },
      FetchFailure::TimedOut, {raw.url(), "800 ms"});
  // The failure stays: a later read fails alike.
  expectFailure([&] { stream->read(buffer, sizeof buffer); }, FetchFailure::TimedOut);
}

TEST_F(PullkitTest, GrowingDeadlineKeepsAnHonestSlowSenderAndStopsASlowerOne) {
  // About 1000 bytes a second for four seconds, far past the 800 ms the deadline starts with.
  const struct {
    long minRate;
    bool taken;  // whether the sender keeps above the floor the deadline grows with
  } cases[] = {{500, true}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minRate);
    RawServer raw(sendLines("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n",
                            std::string(100, 'x'), 40, milliseconds(100)));
    // The last member lets the deadline grow with the bytes that arrive. The sender gives 1000
    // bytes a second. Against a floor of 500 that earns more time than it uses, so the 4 seconds
    // of body are taken. Against 4000 each second earns only about a quarter of a second, and the
    // starting 800 ms are used up soon after the first second.
    Bounds bounds{{}, milliseconds(800), true};
    bounds.transport.minRate = c.minRate;
    if (c.taken) {
      EXPECT_EQ(pullkit::fetch(raw.url(), std::nullopt, std::nullopt, "a", bounds).data,
                std::string(4000, 'x'));
    } else {
      expectFailure([&] { pullkit::fetch(raw.url(), std::nullopt, std::nullopt, "a", bounds); },
                    FetchFailure::TimedOut, {raw.url(), "800 ms", "every 4000 bytes"});
    }
  }
}

TEST_F(PullkitTest, HeaderBytesAreBoundedAcrossTheRedirectChain) {
  pullkit::Transport transport;
  transport.maxHeaderBytes = 16'000;
  LoopbackServer server;
  // Each answer carries some 6 kB of headers, well within the bound on its own.
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int hop = std::stoi(req.matches[1]);
    res.set_header("X-Pad", std::string(6000, 'p'));
    // The number counts down, so /hop/2 means two answers and /hop/3 three. Two carry about 12,000
    // bytes of headers and stay under the bound; three carry about 18,000 and pass it, though no
    // single answer does.
    if (hop > 1) {
      res.set_redirect("/hop/" + std::to_string(hop - 1), 302);
    } else {
      res.set_content("page", "text/plain");
    }
  });
  server.start();
  EXPECT_EQ(fetchWith(server.url("/hop/2"), transport).data, "page");
  expectFailure([&] { fetchWith(server.url("/hop/3"), transport); }, FetchFailure::TooLarge,
                {"16000 bytes"});
}

TEST_F(PullkitTest, LookupPastTheConnectLimitIsAbandonedNotWaitedFor) {
  pullkit::Transport transport;
  transport.connectTimeout = milliseconds(300);
  // Lets the lookup go in the end, so that a fetch that waits for it cannot hang the suite.
  std::thread watchdog([] {
    std::unique_lock lock(stuck::mutex);
    stuck::changed.wait_for(lock, std::chrono::seconds(20), [] { return stuck::released; });
    stuck::released = true;
    stuck::changed.notify_all();
  });
  const std::optional<FetchError> e =
      failureOf([&] { fetchWith("http://update.stuck.test/version.dat", transport); });
  int stillWaiting = 0;
  {
    std::lock_guard lock(stuck::mutex);
    stillWaiting = stuck::waiting;
    stuck::released = true;
    stuck::changed.notify_all();
  }
  watchdog.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->failure() == FetchFailure::Connect || e->failure() == FetchFailure::Resolve)
      << e->what();
  EXPECT_EQ(stillWaiting, 1) << "the fetch waited for the lookup to end";
  // The abandoned lookup ends on its own once it is let go.
  std::unique_lock lock(stuck::mutex);
  EXPECT_TRUE(
      stuck::changed.wait_for(lock, std::chrono::seconds(20), [] { return stuck::waiting == 0; }));
}

TEST_F(PullkitTest, SlowReaderIsNoStall) {
  // The server sends as fast as it can; the reader takes its time, far below the minimum rate,
  // so the transfer spends most of its life paused with the buffer full.
  Bounds bounds;
  // Both limits would be broken if the reader's own pauses counted. At most 128 KiB are read every
  // 150 ms, so the 2 MiB take at least 16 reads and 2.4 seconds, far longer than this timeout, and
  // the pace stays below the 1 MiB a second set next.
  bounds.transport.stallTimeout = milliseconds(500);
  bounds.transport.minRate = 1 << 20;  // above the reader's pace of some 850 KB/s
  const std::size_t size = 2 << 20;
  LoopbackServer server;
  server.server().Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(size, 'b'), "application/octet-stream");
  });
  server.start();

  auto stream = pullkit::pullKit(server.url("/big"), std::nullopt, std::nullopt, "a", bounds);
  std::vector<char> buffer(128 * 1024);
  std::size_t total = 0;
  while (std::size_t n = stream->read(buffer.data(), buffer.size())) {
    total += n;
    std::this_thread::sleep_for(milliseconds(150));
  }
  EXPECT_EQ(total, size);
}

// The deadline spans the whole call, the reader's time included: a reader that stops reading
// while the sender is held for it finds the deadline passed when it comes back, as long as the
// body has not all arrived.
TEST_F(PullkitTest, AReaderThatStopsReadingStillMeetsTheDeadline) {
  const std::size_t size = 16 << 20;  // far more than a stream buffers ahead of its reader
  LoopbackServer server;
  server.server().Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(size, 'b'), "application/octet-stream");
  });
  server.start();

  auto stream = pullkit::pullKit(server.url("/big"), std::nullopt, std::nullopt, "a",
                                 Bounds{{}, milliseconds(300)});
  std::vector<char> buffer(64 * 1024);
  ASSERT_GT(stream->read(buffer.data(), buffer.size()), 0u);
  std::this_thread::sleep_for(milliseconds(600));  // the reader looks away past the deadline
  expectFailure(
      [&] {
        while (stream->read(buffer.data(), buffer.size()) > 0) {
        }
      },
      FetchFailure::TimedOut, {server.url("/big"), "300 ms"});
  expectFailure([&] { stream->read(buffer.data(), buffer.size()); }, FetchFailure::TimedOut);
}

// Once the stop is requested, a read of a pulled stream ends with Stopped, though the stream
// still holds bytes it buffered ahead of its reader.
TEST_F(PullkitTest, AReadAfterTheStopEndsWithStoppedThoughBytesWait) {
  const std::size_t size = 16 << 20;
  LoopbackServer server;
  server.server().Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(size, 'b'), "application/octet-stream");
  });
  server.start();

  std::stop_source stop;
  Bounds bounds;
  bounds.stop = stop.get_token();
  auto stream = pullkit::pullKit(server.url("/big"), std::nullopt, std::nullopt, "a", bounds);
  std::vector<char> buffer(1024);
  ASSERT_GT(stream->read(buffer.data(), buffer.size()), 0u);
  stop.request_stop();
  expectFailure([&] { stream->read(buffer.data(), buffer.size()); }, FetchFailure::Stopped,
                {server.url("/big")});
}

TEST_F(PullkitTest, EmptyAgentIsSentAsAnEmptyHeader) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(pullkit::fetch(raw.url(), std::nullopt, std::nullopt, "").data, "ok");
  // The check needs the bytes as they went over the wire, so the raw server is used. The header
  // has to be there with no value: neither left out nor filled with the default agent.
  std::string request = raw.received();
  EXPECT_NE(request.find("\r\nUser-Agent:"), std::string::npos) << request;
  EXPECT_EQ(request.find("\r\nUser-Agent: Pullkit"), std::string::npos) << request;
}

TEST_F(PullkitTest, UnusableAddressesFail) {
  // A port nothing listens on: bound, never listening.
  const testsupport::LoopbackSocket nothingListens;
  const std::string refused = "http://127.0.0.1:" + std::to_string(nothingListens.port()) + "/";

  const std::pair<std::string, FetchFailure> cases[] = {
      {"http:///", FetchFailure::BadAddress}, {"http://:80/path", FetchFailure::BadAddress},
      {"http://", FetchFailure::BadAddress},  {"http://127.0.0.1:99999/", FetchFailure::BadAddress},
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
  // This style starts the test program anew for the death test, so the child does not begin as a
  // fork of a process that may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char path[] = "/tmp/brannix-stdin-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "from stdin\n", 11), 11);
  ::close(fd);
  // Runs in a child process, because it replaces and closes standard input, which the other tests
  // keep. The exit code tells what went wrong: 2 when the file could not be put in place of stdin,
  // 3 when the data or the closing was not as expected. That descriptor 0 is closed shows in fcntl
  // failing on it.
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
  // `closed` belongs to the test and must outlive the stream. fetch takes ownership of the stream,
  // so the test could not ask the stream itself afterwards.
  RecordingStream(std::string text, bool* closed) : m_text(std::move(text)), m_closed(closed) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (m_fail) throw FetchError(FetchFailure::Read, "recording stream", "broken");
    // Gives at most 3 bytes a call, so a reader that does not loop is found out. The 15 bytes of
    // "a caller's text" take five reads, and the sixth returns 0 for the end.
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

// Address and status in the result are those the stream reports, here values no server sent. A
// stream made by streamOf from a plain istream has neither. An error thrown while reading reaches
// the caller of fetch.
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
    res.set_content_provider(
        piece * pieces, "application/octet-stream",
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == piece) {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return firstPieceRead; })) {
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

// A reader that takes its time holds the sender back: what the server got out ahead of the reader
// stays within a few buffers, never the whole body.
TEST_F(PullkitTest, AStreamHoldsTheSenderBackRatherThanBufferTheBody) {
  const std::size_t piece = 64 * 1024;
  const std::size_t size = piece * 1024;  // 64 MiB
  std::atomic<std::size_t> sent{0};
  LoopbackServer server;
  server.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::string chunk(piece, 'h');
                               if (!sink.write(chunk.data(), chunk.size())) return false;
                               sent = offset + piece;
                               return true;
                             });
  });
  server.start();

  auto stream = pullkit::pullKit(server.url("/huge"));
  std::vector<char> buffer(128 * 1024);
  std::size_t total = stream->read(buffer.data(), buffer.size());
  ASSERT_GT(total, 0u);
  // Time enough for a client that gathers the body to have all of it over loopback.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(sent.load(), size / 4) << "the body was gathered ahead of its reader";
  while (std::size_t n = stream->read(buffer.data(), buffer.size())) total += n;
  stream->close();
  EXPECT_EQ(total, size);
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
    // Made here and held by pointer, because the TLS server reads the certificate files when it is
    // built, and they do not exist before the command above has run.
    server = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>("cert.pem", "key.pem"));
    server->server().Get("/secure", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("secret of " + req.get_header_value("User-Agent"), "text/plain");
    });
    server->server().Get("/back-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/plain"), 302);
    });
    plain.server().Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
      ++plainRequests;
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
  std::atomic<int> plainRequests{0};
};

TEST_F(HttpsFetch, VerifiesTheCertificate) {
  try {
    pullkit::fetch(httpsUrl("/secure"));
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.failure(), FetchFailure::Tls) << e.what();
  }

  Bounds trusting;
  trusting.transport.caFile = (dir / "cert.pem").string();
  FetchResult r =
      pullkit::fetch(httpsUrl("/secure"), std::nullopt, std::nullopt, "Brannix/1.0", trusting);
  EXPECT_EQ(r.data, "secret of Brannix/1.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, httpsUrl("/secure"));
}

TEST_F(HttpsFetch, ChainNeverGoesOnOverHttp) {
  pullkit::Transport transport;
  transport.caFile = (dir / "cert.pem").string();
  expectFailure([&] { fetchWith(httpsUrl("/back-to-http"), transport); },
                FetchFailure::RedirectScheme, {httpsUrl("/back-to-http"), plain.url("/plain")});
  EXPECT_EQ(plainRequests, 0);
}

}  // namespace
