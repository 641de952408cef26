#include "pullkit/session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using pullkit::Bounds;
using pullkit::FetchError;
using pullkit::FetchFailure;
using pullkit::Session;
using std::chrono::milliseconds;

const std::string AGENT = "Brannix/session-test";

// The scripted file: patterned, so that a piece put at the wrong offset shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

const std::string FILE_BYTES = patterned(20'000);

// How long an endless body runs when its client stays.
constexpr std::chrono::seconds ENDLESS{5};

// Holds until `done` holds or `bound` has passed; returns whether it holds.
bool eventually(const std::function<bool()>& done, milliseconds bound = milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A receiver as a download's would be: it keeps the bytes of the file from `from` on and records
// every call.
class Collector : public pullkit::Receiver {
 public:
  using Begin = std::pair<long, std::uint64_t>;

  // `held`: the bytes of the file it holds already. `firstWrite`: how long its first write takes.
  explicit Collector(std::string held = {}, milliseconds firstWrite = {})
      : m_bytes(std::move(held)), m_firstWrite(firstWrite) {}

  bool begin(long finalCode, std::uint64_t from) override {
    std::lock_guard lock(m_mutex);
    ++m_calls;
    m_begins.emplace_back(finalCode, from);
    if (from > m_bytes.size()) {
      m_gap = true;  // asked to go on past what it holds
    } else {
      m_bytes.resize(static_cast<std::size_t>(from));
    }
    return true;
  }

  bool write(std::string_view bytes) override {
    std::this_thread::sleep_for(std::exchange(m_firstWrite, milliseconds{}));
    std::lock_guard lock(m_mutex);
    ++m_calls;
    m_bytes.append(bytes);
    return true;
  }

  int calls() const { return m_calls.load(); }
  std::string bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
  }
  std::vector<Begin> begins() const {
    std::lock_guard lock(m_mutex);
    return m_begins;
  }
  bool gap() const {
    std::lock_guard lock(m_mutex);
    return m_gap;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_bytes;
  std::vector<Begin> m_begins;
  bool m_gap = false;
  std::atomic<int> m_calls{0};
  milliseconds m_firstWrite;
};

// One answer for the scripted file.
struct Reply {
  enum Kind {
    Whole,      // 200 with the whole file, whatever was asked for
    Cut,        // 200, `sent` bytes of the file, then the connection drops
    Rest,       // 206 with the bytes from the asked offset on
    RestCut,    // 206 from the asked offset, `sent` bytes of it, then the connection drops
    Misplaced,  // 206 whose Content-Range (and body) starts halfway to the asked offset
    Refused,    // 416
  };
  Kind kind = Whole;
  std::size_t sent = 0;
};

// A request as the server saw it.
struct Seen {
  std::string path;
  std::string range;    // empty: none
  std::string ifRange;  // empty: none
  std::string agent;
  int port = 0;  // the client's end of the connection
};

// A loopback server whose answers for "/file" (FILE_BYTES) follow a script: the n-th request gets
// the n-th reply, the last one repeating. "/moved" redirects there, "/small/N" is a small file,
// "/slow/N" the same in five pieces 30 ms apart, "/endless" a body that goes on until its client
// goes (or ENDLESS has passed). Every request is recorded. Bodies that must not be cut to a range
// by the server library go chunked, and a dropped connection is a chunked body that stops.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& s = m_server.server();
    s.set_keep_alive_max_count(1000);  // a server that keeps connections, as the usual ones do
    s.set_tcp_nodelay(true);
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(m_state->mutex);
      m_state->seen.push_back({req.path, req.get_header_value("Range"),
                               req.get_header_value("If-Range"), req.get_header_value("User-Agent"),
                               req.remote_port});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/file",
          [this](const httplib::Request& req, httplib::Response& res) { script(req, res); });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
    s.Get(R"(/small/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(smallFile(std::stoi(req.matches[1])), "application/octet-stream");
    });
    s.Get(R"(/slow/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [body = smallFile(std::stoi(req.matches[1]))](
                                          std::size_t offset, httplib::DataSink& sink) {
            if (offset == body.size()) {
              sink.done();
              return true;
            }
            if (offset > 0) std::this_thread::sleep_for(milliseconds(30));
            const std::size_t piece = body.size() / 5 + 1;
            return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
          });
    });
    s.Get("/endless", [state = m_state](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [state](std::size_t, httplib::DataSink& sink) {
            const auto end = std::chrono::steady_clock::now() + ENDLESS;
            const std::string piece(1024, 'e');
            while (!state->closing && std::chrono::steady_clock::now() < end) {
              if (!sink.write(piece.data(), piece.size())) {
                ++state->endlessLeft;  // its client went
                return false;
              }
              std::this_thread::sleep_for(milliseconds(10));
            }
            ++state->endlessRanOut;
            return false;
          });
    });
    m_server.start();
  }

  void TearDown() override { m_state->closing = true; }

  static std::string smallFile(int n) {
    return "small file " + std::to_string(n) + "\n" + patterned(static_cast<std::size_t>(n) * 13);
  }

  std::string url(const std::string& path) const { return m_server.url(path); }

  // The answers of "/file", and the validators each of them carries (empty: none).
  void script(std::vector<Reply> replies, std::string etag = "\"v1\"",
              std::string lastModified = "") {
    std::lock_guard lock(m_state->mutex);
    m_state->replies = std::move(replies);
    m_state->etag = std::move(etag);
    m_state->lastModified = std::move(lastModified);
  }

  std::vector<Seen> seen(const std::string& path = {}) const {
    std::lock_guard lock(m_state->mutex);
    std::vector<Seen> requests = m_state->seen;
    if (!path.empty()) std::erase_if(requests, [&](const Seen& s) { return s.path != path; });
    return requests;
  }

  void forgetSeen() {
    std::lock_guard lock(m_state->mutex);
    m_state->seen.clear();
  }

  static std::set<int> portsOf(const std::vector<Seen>& requests) {
    std::set<int> ports;
    for (const Seen& s : requests) ports.insert(s.port);
    return ports;
  }

  // Endless bodies whose client went, and those that ran to their bound instead.
  int endlessLeft() const { return m_state->endlessLeft; }
  int endlessRanOut() const { return m_state->endlessRanOut; }

 private:
  // What the handlers share; they may outlive a test's last look at it.
  struct State {
    std::mutex mutex;
    std::vector<Reply> replies{Reply{}};
    std::size_t answered = 0;
    std::string etag, lastModified;
    std::vector<Seen> seen;
    std::atomic<bool> closing{false};
    std::atomic<int> endlessLeft{0}, endlessRanOut{0};
  };

  // Sends `count` bytes of the file from `offset`, chunked; drops the connection after them when
  // `drop`.
  static void send(httplib::Response& res, std::size_t offset, std::size_t count, bool drop) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [offset, count, drop](std::size_t done, httplib::DataSink& sink) {
          if (done < count) {
            const std::size_t piece = std::min<std::size_t>(4096, count - done);
            return sink.write(FILE_BYTES.data() + offset + done, piece);
          }
          if (drop) return false;
          sink.done();
          return true;
        });
  }

  void script(const httplib::Request& req, httplib::Response& res) {
    std::uint64_t asked = 0;
    if (const std::string range = req.get_header_value("Range"); range.starts_with("bytes=")) {
      std::from_chars(range.data() + 6, range.data() + range.size(), asked);
    }
    Reply reply;
    {
      std::lock_guard lock(m_state->mutex);
      reply = m_state->replies[std::min(m_state->answered++, m_state->replies.size() - 1)];
      if (!m_state->etag.empty()) res.set_header("ETag", m_state->etag);
      if (!m_state->lastModified.empty()) res.set_header("Last-Modified", m_state->lastModified);
    }
    const std::size_t size = FILE_BYTES.size();
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(asked), size);
    const auto rangeFrom = [&](std::size_t first) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    };
    switch (reply.kind) {
      case Reply::Whole:
        res.status = 200;
        send(res, 0, size, false);
        break;
      case Reply::Cut:
        res.status = 200;
        send(res, 0, reply.sent, true);
        break;
      case Reply::Rest:
        rangeFrom(from);
        send(res, from, size - from, false);
        break;
      case Reply::RestCut:
        rangeFrom(from);
        send(res, from, std::min(reply.sent, size - from), true);
        break;
      case Reply::Misplaced:
        rangeFrom(from / 2);
        send(res, from / 2, size - from / 2, false);
        break;
      case Reply::Refused:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        break;
    }
  }

  std::shared_ptr<State> m_state = std::make_shared<State>();
  testsupport::LoopbackServer m_server;  // last: stopped before the rest goes
};

// Waits for the transfer; the failure it ended with, if any.
std::optional<FetchFailure> outcome(Session& session, Session::Id id) {
  try {
    session.wait(id);
  } catch (const FetchError& error) {
    return error.failure();
  }
  return std::nullopt;
}

TEST_F(SessionTest, ManyTransfersAtOnceShareAFewKeptConnections) {
  constexpr int FILES = 60;
  {
    // Gone before the fetches below: the connections it keeps hold the server's threads.
    Session session(AGENT);
    std::vector<std::unique_ptr<Collector>> receivers;
    std::vector<Session::Id> ids;
    for (int n = 0; n < FILES; ++n) {
      receivers.push_back(std::make_unique<Collector>());
      ids.push_back(session.start(url("/small/" + std::to_string(n)), {}, *receivers.back()));
    }
    for (int n = 0; n < FILES; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(outcome(session, ids[n]), std::nullopt);
      EXPECT_EQ(receivers[n]->bytes(), smallFile(n));
      EXPECT_EQ(receivers[n]->begins(), (std::vector<Collector::Begin>{{200, 0}}));
    }
  }
  const std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(FILES));
  for (const Seen& s : requests) EXPECT_EQ(s.agent, AGENT) << s.path;
  // HTTP/1.1 on loopback: no more connections than the session allows one host, each kept.
  EXPECT_LE(portsOf(requests).size(), 8u);

  // fetch() keeps nothing: every call has a connection of its own.
  forgetSeen();
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(pullkit::fetch(url("/small/" + std::to_string(n))).data, smallFile(n));
  }
  EXPECT_EQ(portsOf(seen()).size(), 5u);
}

// Bursts of transfers with the session idle between them, as in a pass: the connections one
// burst needed carry the next.
TEST_F(SessionTest, ConnectionsAreKeptFromOneBurstToTheNext) {
  Session session(AGENT);
  Collector first;  // the server's first answer tells the session it cannot multiplex
  ASSERT_EQ(outcome(session, session.start(url("/small/1"), {}, first)), std::nullopt);
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<std::unique_ptr<Collector>> receivers;
    std::vector<Session::Id> ids;
    for (int n = 0; n < 8; ++n) {
      receivers.push_back(std::make_unique<Collector>());
      ids.push_back(session.start(url("/slow/" + std::to_string(n)), {}, *receivers.back()));
    }
    for (int n = 0; n < 8; ++n) {
      EXPECT_EQ(outcome(session, ids[n]), std::nullopt);
      EXPECT_EQ(receivers[n]->bytes(), smallFile(n));
    }
  }
  // Eight at once need up to eight connections, and no more are opened after them.
  EXPECT_LE(portsOf(seen()).size(), 8u);
}

// What the scripted server was asked for: "Range" and "If-Range", empty when not sent.
using Asked = std::pair<std::string, std::string>;

struct ResumeCase {
  const char* label;
  std::vector<Reply> replies;
  std::optional<FetchFailure> failure;  // none: the receiver ends with the whole file
  std::vector<Collector::Begin> begins;
  std::vector<Asked> asked;  // every request for "/file", in order
  std::uint64_t from = 0;    // where the transfer starts; the receiver holds what is before
  std::string etag = "\"v1\"";
  std::string lastModified = {};
  std::optional<std::size_t> maxBytes = {};
  const char* path = "/file";
  // The bound may be seen crossed before the last answer is handed to the receiver.
  bool lastBeginMayMiss = false;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.label; }

Reply cut(std::size_t sent) { return {Reply::Cut, sent}; }
Reply restCut(std::size_t sent) { return {Reply::RestCut, sent}; }
const Reply WHOLE{Reply::Whole}, REST{Reply::Rest}, MISPLACED{Reply::Misplaced},
    REFUSED{Reply::Refused};

std::string rangeFrom(std::uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

std::vector<ResumeCase> resumeCases() {
  const std::string date = "Tue, 15 Nov 1994 12:45:26 GMT";
  const std::uint64_t size = FILE_BYTES.size();
  const int most = Session::RESUMES;
  // A loss after every 1000 bytes: the first answer, then `losses` ranges that each add 1000.
  const auto losses = [](int count) {
    std::vector<Reply> replies{cut(1000)};
    for (int i = 0; i < count; ++i) replies.push_back(restCut(1000));
    return replies;
  };
  const auto lossBegins = [](int tries) {
    std::vector<Collector::Begin> begins{{200, 0}};
    for (int i = 1; i < tries; ++i) begins.emplace_back(206, 1000 * i);
    return begins;
  };
  const auto lossAsked = [](int tries) {
    std::vector<Asked> asked{{"", ""}};
    for (int i = 1; i < tries; ++i) asked.emplace_back(rangeFrom(1000 * i), "\"v1\"");
    return asked;
  };
  std::vector<Reply> lastTryWhole = losses(most - 1);
  lastTryWhole.push_back(REST);
  return {
      {"LostThenTheRestGranted",
       {cut(6000), REST},
       std::nullopt,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}}},
      {"WeakTagLeavesTheDateToIfRange",
       {cut(6000), REST},
       std::nullopt,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), date}},
       0,
       "W/\"weak\"",
       date},
      {"NoValidatorAsksForTheRestAlone",
       {cut(6000), REST},
       std::nullopt,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), ""}},
       0,
       ""},
      {"LostBehindARedirectAsksThroughItAgain",
       {cut(6000), REST},
       std::nullopt,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}},
       0,
       "\"v1\"",
       "",
       std::nullopt,
       "/moved"},
      {"RangeIgnoredStartsTheReceiverOver",
       {cut(6000), WHOLE},
       std::nullopt,
       {{200, 0}, {200, 0}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}}},
      {"MisplacedRangeStartsOverWithoutARange",
       {cut(6000), MISPLACED, WHOLE},
       std::nullopt,
       {{200, 0}, {200, 0}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}, {"", ""}}},
      {"LossesUpToTheLimitEachAddingBytes", lastTryWhole, std::nullopt, lossBegins(most + 1),
       lossAsked(most + 1)},
      {"OneLossPastTheLimitFails", losses(most), FetchFailure::ConnectionLost, lossBegins(most + 1),
       lossAsked(most + 1)},
      {"TryThatAddsNothingFails",
       {cut(6000), restCut(0)},
       FetchFailure::ConnectionLost,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}}},
      {"LossBeforeAnyByteFails", {cut(0)}, FetchFailure::ConnectionLost, {{200, 0}}, {{"", ""}}},
      {"StartPastZeroAsksWithoutIfRange",
       {REST},
       std::nullopt,
       {{206, 6000}},
       {{rangeFrom(6000), ""}},
       6000},
      {"StartPastZeroThenLostAsksWithTheRangesTag",
       {restCut(4000), REST},
       std::nullopt,
       {{206, 6000}, {206, 10000}},
       {{rangeFrom(6000), ""}, {rangeFrom(10000), "\"v1\""}},
       6000},
      {"RefusedStartIsTheEndOfTheFile",
       {REFUSED},
       std::nullopt,
       {{416, size}},
       {{rangeFrom(size), ""}},
       size},
      {"BoundOfTheWholeFileHoldsAcrossTries",
       {cut(6000), REST},
       std::nullopt,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}},
       0,
       "\"v1\"",
       "",
       FILE_BYTES.size()},
      {"BoundCountsTheBytesOfEveryTry",
       {cut(6000), REST},
       FetchFailure::TooLarge,
       {{200, 0}, {206, 6000}},
       {{"", ""}, {rangeFrom(6000), "\"v1\""}},
       0,
       "\"v1\"",
       "",
       FILE_BYTES.size() - 1,
       "/file",
       true},
  };
}

class Resume : public SessionTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, ContinuesALostTransferOnlyWhereItStopped) {
  const ResumeCase& c = GetParam();
  script(c.replies, c.etag, c.lastModified);
  Collector receiver(FILE_BYTES.substr(0, static_cast<std::size_t>(c.from)));
  Bounds bounds;
  bounds.maxBytes = c.maxBytes;
  Session session(AGENT);

  EXPECT_EQ(outcome(session, session.start(url(c.path), bounds, receiver, c.from)), c.failure);

  std::vector<Collector::Begin> begins = receiver.begins();
  if (c.lastBeginMayMiss && begins.size() + 1 == c.begins.size()) begins.push_back(c.begins.back());
  EXPECT_EQ(begins, c.begins);
  if (!c.failure) {
    EXPECT_TRUE(receiver.bytes() == FILE_BYTES) << receiver.bytes().size() << " bytes";
    EXPECT_FALSE(receiver.gap());
  }
  std::vector<Asked> asked;
  for (const Seen& s : seen("/file")) asked.emplace_back(s.range, s.ifRange);
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Table, Resume, ::testing::ValuesIn(resumeCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The receiver takes its time over the first bytes, and the connection is lost meanwhile: by
// the time the loss is seen, the transfer's deadline has passed, and the transfer must end with
// it instead of trying again.
TEST_F(SessionTest, LossSeenPastTheDeadlineEndsTheTransfer) {
  script({cut(1000), REST});
  Collector receiver({}, milliseconds(600));
  Bounds bounds;
  bounds.deadline = milliseconds(300);
  Session session(AGENT);

  EXPECT_EQ(outcome(session, session.start(url("/file"), bounds, receiver)),
            FetchFailure::TimedOut);
}

TEST_F(SessionTest, CancelledTransferIsNeverHeardFromAgainAndItsConnectionGoes) {
  Session session(AGENT);
  Collector cancelled, other;
  const Session::Id id = session.start(url("/endless"), {}, cancelled);
  ASSERT_TRUE(eventually([&] { return cancelled.calls() >= 3; }));

  session.cancel(id);
  const int calls = cancelled.calls();
  // The session goes on with its other transfers meanwhile.
  script({WHOLE});
  EXPECT_EQ(outcome(session, session.start(url("/file"), {}, other)), std::nullopt);
  EXPECT_TRUE(other.bytes() == FILE_BYTES);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(cancelled.calls(), calls);
  EXPECT_TRUE(eventually([&] { return endlessLeft() == 1; })) << "the server still sends";
}

// The stop ends the wait, not the transfer: it runs on, its receiver still called, until it is
// cancelled.
TEST_F(SessionTest, AStoppedWaitReturnsWhileTheTransferRunsOn) {
  Session session(AGENT);
  Collector endless;
  const Session::Id id = session.start(url("/endless"), {}, endless);
  std::stop_source stop;
  // A bounded wait comes back while the transfer runs; the stop ends the wait at once.
  EXPECT_FALSE(session.waitFor(id, stop.get_token(), milliseconds(50)));
  std::jthread stopper([&] {
    if (eventually([&] { return endless.calls() >= 2; })) stop.request_stop();
  });
  EXPECT_FALSE(session.wait(id, stop.get_token()));
  const int calls = endless.calls();
  EXPECT_TRUE(eventually([&] { return endless.calls() > calls; })) << "the transfer ended";
  EXPECT_EQ(endlessRanOut(), 0);
  session.cancel(id);
  EXPECT_TRUE(eventually([&] { return endlessLeft() == 1; })) << "the server still sends";
}

// The stop of a transfer's own bounds ends that transfer, wherever it is, with Stopped naming its
// address; the session's other transfers go on.
TEST_F(SessionTest, ATransfersOwnStopEndsItAloneWithStopped) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "requested before it starts" : "requested while its body arrives");
    forgetSeen();
    Session session(AGENT);
    std::stop_source stop;
    if (before) stop.request_stop();
    Bounds stoppable;
    stoppable.stop = stop.get_token();
    Collector endless, other;
    const Session::Id id = session.start(url("/endless"), stoppable, endless);
    const Session::Id otherId = session.start(url("/slow/40"), {}, other);
    if (!before) {
      ASSERT_TRUE(eventually([&] { return endless.calls() >= 2; }));
      stop.request_stop();
    }
    try {
      session.wait(id);
      ADD_FAILURE() << "the transfer was not stopped";
    } catch (const FetchError& error) {
      EXPECT_EQ(error.failure(), FetchFailure::Stopped) << error.what();
      EXPECT_EQ(std::string(error.what()), "stopped: " + url("/endless"));
    }
    EXPECT_EQ(endlessRanOut(), 0) << "the body was waited for";
    EXPECT_EQ(seen("/endless").size(), before ? 0u : 1u);
    EXPECT_EQ(outcome(session, otherId), std::nullopt);
    EXPECT_EQ(other.bytes(), smallFile(40));
  }
  EXPECT_TRUE(eventually([&] { return endlessLeft() == 1; })) << "the server still sends";
}

TEST_F(SessionTest, DestroyedSessionEndsItsTransfersWithoutWaitingForThem) {
  std::vector<std::unique_ptr<Collector>> receivers;
  auto session = std::make_unique<Session>(AGENT);
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(std::make_unique<Collector>());
    session->start(url("/endless"), {}, *receivers.back());
  }
  ASSERT_TRUE(eventually([&] { return receivers.front()->calls() >= 2; }));

  session.reset();
  std::vector<int> calls;
  for (const auto& r : receivers) calls.push_back(r->calls());
  // The bodies run on unless their client goes: none ran out before the session went, and the
  // server sees every connection that reached it go.
  EXPECT_EQ(endlessRanOut(), 0);
  const int reached = static_cast<int>(seen("/endless").size());
  EXPECT_GE(reached, 1);
  EXPECT_TRUE(eventually([&] { return endlessLeft() == reached; })) << "the server still sends";
  for (std::size_t i = 0; i < receivers.size(); ++i) EXPECT_EQ(receivers[i]->calls(), calls[i]);
}

// Transfers started together on a new session, before the server has answered once: a long
// one holds up no other, each has a connection of its own when the server cannot carry several
// on one.
TEST_F(SessionTest, LongTransferHoldsUpNoOtherStartedWithIt) {
  // Before the session: the endless body still comes into its receiver until the session goes.
  Collector endless, small;
  Session session(AGENT);
  session.start(url("/endless"), {}, endless);
  const Session::Id id = session.start(url("/small/3"), {}, small);

  EXPECT_EQ(outcome(session, id), std::nullopt);
  EXPECT_EQ(small.bytes(), smallFile(3));
  // On a busy machine the small file may be done before the long body's first bytes came.
  for (int n = 0; n < 500 && endless.calls() == 0; ++n)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(endless.calls(), 0);
  EXPECT_EQ(endlessRanOut(), 0) << "the small file came only once the long body had ended";
}

TEST_F(SessionTest, EachTransferKeepsToItsOwnBoundsAndFollowsRedirects) {
  struct Case {
    const char* label;
    const char* path;
    std::optional<std::size_t> maxBytes;
    std::optional<FetchFailure> failure;
  };
  const std::string small = smallFile(200);  // with a length
  const Case cases[] = {
      {"AnnouncedLengthPastTheBound", "/small/200", small.size() - 1, FetchFailure::TooLarge},
      {"AnnouncedLengthAtTheBound", "/small/200", small.size(), std::nullopt},
      {"ChunkedBodyPastTheBound", "/file", FILE_BYTES.size() - 1, FetchFailure::TooLarge},
      {"Unbounded", "/file", std::nullopt, std::nullopt},
      {"RedirectFollowed", "/moved", FILE_BYTES.size(), std::nullopt},
  };
  script({WHOLE});
  Session session(AGENT);
  // All at once, over the one session.
  std::vector<std::unique_ptr<Collector>> receivers;
  std::vector<Session::Id> ids;
  for (const Case& c : cases) {
    receivers.push_back(std::make_unique<Collector>());
    Bounds bounds;
    bounds.maxBytes = c.maxBytes;
    ids.push_back(session.start(url(c.path), bounds, *receivers.back()));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(session, ids[i]), c.failure);
    if (!c.failure) {
      EXPECT_EQ(receivers[i]->begins(), (std::vector<Collector::Begin>{{200, 0}}));
      EXPECT_TRUE(receivers[i]->bytes() ==
                  (c.path == std::string("/small/200") ? small : FILE_BYTES));
    }
  }
}

using testsupport::FaultReply;
using testsupport::FaultServer;
using Protocol = FaultServer::Protocol;

struct BlipCase {
  const char* label;
  Protocol protocol;
  std::vector<FaultReply::Kind> first;  // what the first requests get, whichever file they ask
                                        // for; every later one is answered
  int refused;                          // connects refused before any of them
  std::optional<FetchFailure> failure;  // of every transfer; none: each ends with its file
};

void PrintTo(const BlipCase& c, std::ostream* os) { *os << c.label; }

class SessionBlip : public testsupport::InTempDir,
                    public ::testing::WithParamInterface<BlipCase> {};

// Transfers started together, over kept connections, meet a transport fault before any byte of
// an answer: each such request goes again on a fresh connection, and every transfer ends as if
// nothing had happened; one that never recovers fails as it did before, after Transport::tries.
TEST_P(SessionBlip, IsTriedAgainAndTheOtherTransfersRunOn) {
  constexpr int FILES = 6;
  const BlipCase& c = GetParam();
  const std::string body = patterned(3000);
  const std::vector<FaultReply::Kind> first = c.first;
  FaultServer server(
      c.protocol,
      [&](int n, const std::string&) {
        return n < static_cast<int>(first.size()) ? FaultReply::fault(first[n])
                                                  : FaultReply::answer(200, body);
      },
      dir);
  testsupport::refuseConnections(server.port(), c.refused);
  Bounds bounds;
  bounds.transport.caFile = server.caFile();
  bounds.transport.retryPause = milliseconds(10);
  {
    Session session(AGENT);
    std::vector<std::unique_ptr<Collector>> receivers;
    std::vector<Session::Id> ids;
    for (int n = 0; n < FILES; ++n) {
      receivers.push_back(std::make_unique<Collector>());
      ids.push_back(session.start(server.url("/f" + std::to_string(n)), bounds, *receivers.back()));
    }
    for (int n = 0; n < FILES; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(outcome(session, ids[n]), c.failure);
      if (!c.failure) {
        EXPECT_TRUE(receivers[n]->bytes() == body) << receivers[n]->bytes().size() << " bytes";
        EXPECT_EQ(receivers[n]->begins(), (std::vector<Collector::Begin>{{200, 0}}));
      }
    }
  }
  testsupport::refuseConnections(0, 0);
  const int tries = pullkit::Transport{}.tries;
  EXPECT_EQ(server.requests(), c.failure ? FILES * tries : FILES + static_cast<int>(first.size()));
}

const auto RESET = FaultReply::Reset, CLOSE = FaultReply::Close,
           STREAM_RESET = FaultReply::StreamReset, GOAWAY = FaultReply::GoAway;

INSTANTIATE_TEST_SUITE_P(
    Table, SessionBlip,
    ::testing::Values(
        BlipCase{"Http1ResetOnce", Protocol::Http1, {RESET}, 0, std::nullopt},
        BlipCase{"Http1ResetTwice", Protocol::Http1, {RESET, RESET}, 0, std::nullopt},
        BlipCase{"Http1ClosedWithoutAnAnswer", Protocol::Http1, {CLOSE}, 0, std::nullopt},
        BlipCase{"Http1RefusedThenAccepted", Protocol::Http1, {}, 1, std::nullopt},
        BlipCase{"Http1NeverRecovers", Protocol::Http1, std::vector(3 * 6, RESET), 0,
                 FetchFailure::ConnectionLost},
        BlipCase{"Http2StreamResetOnce", Protocol::Http2Tls, {STREAM_RESET}, 0, std::nullopt},
        BlipCase{"Http2StreamResetTwice",
                 Protocol::Http2Tls,
                 {STREAM_RESET, STREAM_RESET},
                 0,
                 std::nullopt},
        BlipCase{"Http2GoAway", Protocol::Http2Tls, {GOAWAY}, 0, std::nullopt},
        BlipCase{"Http2RefusedThenAccepted", Protocol::Http2Tls, {}, 1, std::nullopt},
        BlipCase{"Http2StreamResetEveryTime", Protocol::Http2Tls, std::vector(3 * 6, STREAM_RESET),
                 0, FetchFailure::MalformedAnswer}),
    [](const auto& info) { return std::string(info.param.label); });

// With another source to move to, an HTTP/2 stream error sends the request once more over
// HTTP/1.1 to the same source (this one takes only HTTP/2, so that try fails at its handshake),
// and then to the next source, which serves it.
class SessionSources : public testsupport::InTempDir {};

TEST_F(SessionSources, AnHttp2ErrorTriesHttp1OnTheSameSourceBeforeMovingOn) {
  FaultServer broken(
      Protocol::Http2Tls,
      [](int, const std::string&) { return FaultReply::fault(FaultReply::StreamReset); }, dir);
  testsupport::LoopbackServer healthy;
  healthy.server().Get("/d/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("served", "text/plain");
  });
  healthy.start();
  const std::string first = broken.url("/d/");
  auto sources =
      std::make_shared<pullkit::Sources>(std::vector<std::string>{first, healthy.url("/d/")});
  Session session(AGENT, sources);
  Bounds bounds;
  bounds.transport.caFile = broken.caFile();
  Collector receiver;
  EXPECT_EQ(outcome(session, session.start(first + "f", bounds, receiver)), std::nullopt);
  EXPECT_EQ(receiver.bytes(), "served");
  EXPECT_EQ(broken.requests(), 1) << "no second HTTP/2 try: HTTP/1.1 comes next";
  EXPECT_EQ(broken.connections(), 2) << "the HTTP/1.1 try has a connection of its own";
  EXPECT_TRUE(sources->hasFailed(0));
}

// The order in which a new transfer tries the sources.
// A source's rate is what all its transfers together receive while it has any, in windows; the
// plan and the test of a slow source follow it.
TEST_F(SessionSources, PlanPrefersHealthyThenFastSourcesAndProbesAnUnmeasuredOne) {
  constexpr std::uint64_t MiB = 1 << 20;
  const pullkit::Sources::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  pullkit::Sources sources({"http://a/", "http://b/", "http://c/"});
  EXPECT_EQ(sources.plan(false, {}, at(0)), (std::vector<std::size_t>{0, 1, 2}))
      << "nothing known: as given";
  EXPECT_EQ(sources.plan(false, {}, at(0)).front(), 0u) << "no probe unless allowed";
  EXPECT_EQ(sources.plan(true, {}, at(0)).front(), 1u) << "b, idle and unmeasured, is probed";
  EXPECT_EQ(sources.plan(true, {}, at(0)).front(), 2u) << "then c";
  EXPECT_EQ(sources.plan(true, {}, at(0)).front(), 1u) << "none idle: the less busy";
  sources.received(0, 1 * MiB, at(250));
  sources.received(1, 5 * MiB, at(250));
  sources.ended(2, at(100));  // c's window is cut short with nothing in it: c stays unmeasured
  EXPECT_EQ(sources.plan(false, {}, at(600)), (std::vector<std::size_t>{1, 0, 2})) << "by rate";
  EXPECT_EQ(sources.plan(false, {1}, at(600)), (std::vector<std::size_t>{0, 2, 1}))
      << "one named last comes last";
  EXPECT_EQ(sources.plan(false, {}, at(600), {1, 2}), (std::vector<std::size_t>{0}))
      << "those left out are not in it, the fastest neither";
  EXPECT_EQ(sources.plan(true, {}, at(600)).front(), 2u) << "an unmeasured idle source is probed";
  EXPECT_TRUE(sources.farSlower(0, at(600))) << "b got over four times a's bytes";
  EXPECT_FALSE(sources.farSlower(1, at(600)));
  sources.failed(1);
  EXPECT_EQ(sources.plan(false, {}, at(600)), (std::vector<std::size_t>{0, 2, 1}))
      << "a failed source last";
  EXPECT_FALSE(sources.farSlower(0, at(600))) << "a failed source is no measure";
  EXPECT_TRUE(sources.farSlower(2, at(1200))) << "c, sending nothing in its window, is far slower";
  EXPECT_EQ(sources.plan(false, {0, 2}, at(1200)), (std::vector<std::size_t>{1, 0, 2}))
      << "those named last after all the others, failed or not, in the order named";
  EXPECT_EQ(sources.split("http://c/x/y"), (std::pair<std::size_t, std::string>{2, "x/y"}));
  EXPECT_EQ(sources.split("http://d/x"), std::nullopt);
}

// A source that falls idle before its window ends is measured when it carried enough bytes;
// the idle time after that does not count against it.
TEST_F(SessionSources, AShortBurstMeasuresASourceAndIdleTimeDoesNot) {
  const pullkit::Sources::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  pullkit::Sources sources({"http://a/", "http://b/"});
  sources.plan(false, {}, at(0));  // a
  sources.plan(false, {}, at(0));  // b
  sources.received(1, 100 * 1024, at(10));
  sources.ended(1, at(20));  // too few bytes: b stays unmeasured
  EXPECT_EQ(sources.plan(true, {}, at(30)).front(), 1u) << "b is probed again";
  sources.received(1, 400 * 1024, at(40));
  sources.ended(1, at(50));  // b: 400 KiB in 20 ms
  sources.received(0, 1024 * 1024, at(300));
  EXPECT_TRUE(sources.farSlower(0, at(600))) << "a: 1 MiB in 600 ms";
  sources.ended(0, at(700));
  sources.plan(false, {}, at(60'000));  // b, after a minute idle
  sources.received(1, 400 * 1024, at(60'010));
  EXPECT_FALSE(sources.farSlower(1, at(60'500))) << "the idle minute is not b's slowness";
}

// A source whose rate falls to under a quarter of the best it was measured at has begun to crawl;
// one that keeps its pace has not, however slow.
TEST_F(SessionSources, ASourceFallenFarBelowItsBestRateCrawls) {
  const pullkit::Sources::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  constexpr std::uint64_t KiB = 1024;
  pullkit::Sources sources({"http://a/", "http://b/"});
  sources.plan(false, {}, at(0));  // a
  sources.moved(1, at(0));         // b
  EXPECT_FALSE(sources.fellAway(0, at(0))) << "nothing measured yet";
  sources.received(0, 100 * KiB, at(100));  // a: 100 KiB at once, then 1 KiB a window
  sources.received(1, 2 * KiB, at(100));    // b: 2 KiB a window, all along
  for (int ms = 600; ms <= 1800; ms += 600) {
    sources.received(0, KiB, at(ms));
    sources.received(1, 2 * KiB, at(ms));
  }
  EXPECT_FALSE(sources.fellAway(0, at(1800))) << "down to a quarter of its best only";
  EXPECT_TRUE(sources.fellAway(0, at(2400))) << "below a quarter of its best";
  EXPECT_FALSE(sources.fellAway(1, at(2400)));
  EXPECT_FALSE(sources.farSlower(0, at(2400))) << "b is no faster than a";
}

// A transfer that holds bytes and may not continue elsewhere, on a source that begins fast and
// then crawls while no other source is measured: with Bounds::startOverElsewhere it starts over
// on the next source and takes the whole body from there; without, it keeps to its source. Its
// deadline has passed by the move, but for the time the first source's bytes were granted,
// which stays granted. A source left for its slowness alone is still there when the next one
// turns out to be down: the transfer comes back to it.
TEST_F(SessionSources, ATransferThatStartsOverElsewhereLeavesASourceThatBeginsToCrawl) {
  const std::string crawled = patterned(72 * 1024);
  const std::string other(crawled.size(), 'x');  // the next source's, told apart from the first's
  std::atomic<bool> crawls{true};  // the first request of a case crawls, later ones do not
  FaultServer slow(Protocol::Http1, [&](int, const std::string&) {
    return crawls.exchange(false) ? FaultReply::crawl(crawled, 64 * 1024, 2 * 1024)
                                  : FaultReply::answer(200, crawled);
  });
  testsupport::LoopbackServer next;
  std::atomic<int> nextAsked{0};
  next.server().Get("/d/m", [&](const httplib::Request& req, httplib::Response& res) {
    ++nextAsked;
    EXPECT_EQ(req.get_header_value("Range"), "");
    res.set_content(other, "application/octet-stream");
  });
  next.start();
  using Begins = std::vector<Collector::Begin>;
  const struct {
    const char* label;
    bool startOver;
    bool nextDown;
    const std::string& body;  // the transfer ends with
    Begins begins;
    int slowAsked;
  } cases[] = {
      {"StartsOverElsewhere", true, false, other, {{200, 0}, {200, 0}}, 1},
      {"KeepsToItsSource", false, false, crawled, {{200, 0}}, 1},
      {"ComesBackWhenTheNextIsDown", true, true, crawled, {{200, 0}, {200, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nextAsked = 0;
    crawls = true;
    const int slowBefore = slow.requests();
    testsupport::refuseConnections(next.port(), c.nextDown ? 100 : 0);
    auto sources = std::make_shared<pullkit::Sources>(
        std::vector<std::string>{slow.url("/d/"), next.url("/d/")});
    Session session(AGENT, sources);
    Bounds bounds;
    bounds.startOverElsewhere = c.startOver;
    bounds.transport.slowSourceAfter = milliseconds(500);
    bounds.transport.retryPause = milliseconds(10);
    bounds.deadline = milliseconds(1000);
    bounds.deadlineGrows = true;  // a second for every KiB received
    Collector receiver;
    EXPECT_EQ(outcome(session, session.start(slow.url("/d/m"), bounds, receiver)), std::nullopt);
    testsupport::refuseConnections(0, 0);
    EXPECT_TRUE(receiver.bytes() == c.body) << receiver.bytes().size() << " bytes";
    EXPECT_EQ(receiver.begins(), c.begins);
    EXPECT_EQ(nextAsked, c.startOver && !c.nextDown ? 1 : 0);
    EXPECT_EQ(slow.requests() - slowBefore, c.slowAsked);
  }
}

// A transfer that may continue elsewhere and crawls on its source, while another source served a
// file far faster, moves there and continues where it stopped.
TEST_F(SessionSources, ACrawlingTransferMovesToAFasterSource) {
  const std::string body = patterned(64 * 1024);
  const std::string probe = patterned(300 * 1024);
  testsupport::LoopbackServer slow, fast;
  slow.server().Get("/d/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(milliseconds(100));
                                       if (offset == body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data() + offset, 1024);
                                     });
  });
  std::vector<std::string> fastRanges;
  std::mutex mutex;
  fast.server().Get(R"(/d/(big|probe))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      fastRanges.push_back(req.matches[1].str() + " " + req.get_header_value("Range"));
    }
    res.set_content(req.matches[1] == "big" ? body : probe, "application/octet-stream");
  });
  slow.start();
  fast.start();
  auto sources = std::make_shared<pullkit::Sources>(
      std::vector<std::string>{slow.url("/d/"), fast.url("/d/")});
  Session session(AGENT, sources);
  Bounds bounds;
  bounds.continueElsewhere = true;
  bounds.transport.slowSourceAfter = milliseconds(500);
  Collector crawling, probing;
  const Session::Id big = session.start(slow.url("/d/big"), bounds, crawling);
  // Started while the first runs: it probes the other source, which serves it at once.
  EXPECT_EQ(outcome(session, session.start(slow.url("/d/probe"), bounds, probing)), std::nullopt);
  EXPECT_EQ(outcome(session, big), std::nullopt);
  EXPECT_TRUE(crawling.bytes() == body) << crawling.bytes().size() << " bytes";
  ASSERT_EQ(crawling.begins().size(), 2u);
  const std::uint64_t from = crawling.begins()[1].second;
  EXPECT_GT(from, 0u);
  EXPECT_EQ(crawling.begins()[1], (Collector::Begin{206, from}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(fastRanges,
            (std::vector<std::string>{"probe ", "big bytes=" + std::to_string(from) + "-"}));
}

}  // namespace
