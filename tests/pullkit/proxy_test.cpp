// Requests go through the proxy the environment names, as libcurl reads it, on both roads to the
// network: fetch() and a session transfer. The proxy is a real one (tinyproxy); whether a request
// went through it shows in its log, and for http in the "Via" header it adds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"
#include "pullkit/session.h"
#include "tests/pullkit/tiny_proxy.h"
#include "tests/support/test_support.h"

namespace {

using proxytest::ProxyEnvironment;
using proxytest::TinyProxy;
using pullkit::Bounds;
using testsupport::LoopbackServer;

const std::string AGENT = "Brannix/proxy-test";
const std::string FILE_BYTES = testsupport::patterned(50'000, 7);
const std::string ETAG = "\"through\"";
// Stands for the proxy's address in a case's variables.
const std::string PROXY = "<proxy>";

enum class Scheme { Http, Https };
enum class Road { Fetch, Session };

struct Route {
  const char* name;
  Scheme scheme;
  std::vector<std::pair<std::string, std::string>> variables;
  bool proxied;  // whether the requests go through the proxy
};

const std::vector<Route> ROUTES = {
    {"HttpProxyCarriesHttp", Scheme::Http, {{"http_proxy", PROXY}}, true},
    // libcurl never reads HTTP_PROXY: under CGI a request's "Proxy" header arrives as it.
    {"UpperCaseHttpProxyIsNotRead", Scheme::Http, {{"HTTP_PROXY", PROXY}}, false},
    {"HttpsProxyTunnelsHttps", Scheme::Https, {{"https_proxy", PROXY}}, true},
    {"UpperCaseHttpsProxyTunnelsHttps", Scheme::Https, {{"HTTPS_PROXY", PROXY}}, true},
    {"HttpProxyLeavesHttpsDirect", Scheme::Https, {{"http_proxy", PROXY}}, false},
    {"NoProxyNamingTheHostGoesDirect",
     Scheme::Http,
     {{"http_proxy", PROXY}, {"no_proxy", "127.0.0.1"}},
     false},
    {"UpperCaseNoProxyGoesDirect",
     Scheme::Http,
     {{"http_proxy", PROXY}, {"NO_PROXY", "127.0.0.1"}},
     false},
    {"NoProxyCoversHttps",
     Scheme::Https,
     {{"https_proxy", PROXY}, {"no_proxy", "localhost,127.0.0.1"}},
     false},
    {"NoProxyStarGoesDirect", Scheme::Http, {{"http_proxy", PROXY}, {"no_proxy", "*"}}, false},
    {"NoProxyNamingOtherHostsKeepsTheProxy",
     Scheme::Http,
     {{"http_proxy", PROXY}, {"no_proxy", "example.invalid,.example.test"}},
     true},
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }
void PrintTo(Road road, std::ostream* out) { *out << (road == Road::Fetch ? "fetch" : "session"); }

// Keeps the body of a session transfer and the codes its receiver was told.
class Collector : public pullkit::Receiver {
 public:
  bool begin(long finalCode, std::uint64_t from) override {
    codes.push_back(finalCode);
    bytes.resize(static_cast<std::size_t>(from));
    return true;
  }
  bool write(std::string_view piece) override {
    bytes.append(piece);
    return true;
  }

  std::vector<long> codes;
  std::string bytes;
};

class ProxyTest : public testsupport::InTempDir,
                  public ::testing::WithParamInterface<std::tuple<Route, Road>> {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    proxy = std::make_unique<TinyProxy>(dir);
    const Route& route = std::get<0>(GetParam());
    if (route.scheme == Scheme::Https) {
      ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem"
                            " 2>/dev/null"),
                0);
      server = std::make_unique<LoopbackServer>(
          std::make_unique<httplib::SSLServer>("cert.pem", "key.pem"));
      bounds.transport.caFile = (dir / "cert.pem").string();
    } else {
      server = std::make_unique<LoopbackServer>();
    }
    auto& s = server->server();
    s.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_redirect(base() + "/file", 302);
    });
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_header("ETag", ETAG);
      res.set_content(FILE_BYTES, "application/octet-stream");
    });
    server->start();
    bounds.deadline = std::chrono::seconds(20);
    for (const auto& [name, value] : route.variables) {
      environment.set(name, value == PROXY ? proxy->url() : value);
    }
  }

  std::string base() const {
    return (std::get<0>(GetParam()).scheme == Scheme::Https ? "https" : "http") +
           std::string("://127.0.0.1:") + std::to_string(server->port());
  }

  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    seen.emplace_back(req.path, req.get_header_value("Via"));
  }

  ProxyEnvironment environment;  // put back after everything else has gone
  std::unique_ptr<TinyProxy> proxy;
  std::unique_ptr<LoopbackServer> server;
  Bounds bounds;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // path and "Via" of each request
};

TEST_P(ProxyTest, RequestsTakeTheRouteTheEnvironmentNames) {
  const auto& [route, road] = GetParam();
  const std::string url = base() + "/moved";
  if (road == Road::Fetch) {
    const pullkit::FetchResult r = pullkit::fetch(url, std::nullopt, std::nullopt, AGENT, bounds);
    EXPECT_EQ(r.data, FILE_BYTES);
    EXPECT_EQ(r.status, 302);  // the redirect was the server's and was followed
    EXPECT_EQ(r.etag, ETAG);   // the server's headers, not the proxy's answer to CONNECT
  } else {
    Collector collector;
    {
      pullkit::Session session(AGENT);
      EXPECT_TRUE(session.wait(session.start(url, bounds, collector)));
    }
    EXPECT_EQ(collector.codes, std::vector<long>{200});
    EXPECT_EQ(collector.bytes, FILE_BYTES);
  }

  const std::string log = proxy->log();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "/moved");
  EXPECT_EQ(seen[1].first, "/file");
  if (route.scheme == Scheme::Http) {
    for (const auto& [path, via] : seen) {
      EXPECT_EQ(via.find(proxytest::VIA_NAME) != std::string::npos, route.proxied)
          << path << " came with Via: " << via;
    }
    for (const char* path : {"/moved", "/file"}) {
      const std::string line = "GET " + base() + path + " HTTP/1.1";
      EXPECT_EQ(log.find(line) != std::string::npos, route.proxied) << line << " in\n" << log;
    }
  } else {
    const std::string line = "CONNECT 127.0.0.1:" + std::to_string(server->port()) + " HTTP/1.1";
    EXPECT_EQ(log.find(line) != std::string::npos, route.proxied) << line << " in\n" << log;
  }
  if (!route.proxied) {
    EXPECT_EQ(log.find("Request ("), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyTest,
                         ::testing::Combine(::testing::ValuesIn(ROUTES),
                                            ::testing::Values(Road::Fetch, Road::Session)),
                         [](const ::testing::TestParamInfo<ProxyTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Road::Fetch ? "_Fetch" : "_Session");
                         });

}  // namespace
