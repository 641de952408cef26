// The update pass against a loopback update server whose answers each test sets: the fixture the
// pass's suites share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/support/memory_release.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "updater/updatefiles.h"

namespace updatertest {

// What a pass told its observer, kept past the calls that report it. An event reported on
// another thread than the one the Recorder was made on is described with "off-thread " before it.
struct Observed {
  // The bytes of one Received event.
  struct Receipt {
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    std::size_t after = 0;  // the events in `all` before it
  };
  // The events the progress lines tell of, one description each, in order:
  //   "checking AGENT", "updating NAME", "placed NAME", "out of date, WEBSITE", "done", and
  //   "failed NAME: WHAT, OUTCOME DETAILS": WHAT "mismatch", "too long" or "answered CODE";
  //   OUTCOME "again" or "given up after N"; DETAILS for a mismatch md5Report(...), then
  //   sha256Report(...) when the line has a SHA-256 and keptReport(...) when the local file was
  //   kept, and for a download too long " [listed N]" or " [unsized N]".
  std::vector<std::string> steps;
  // Every event but those that tell of work under way (Received, Found, Ahead, Reading),
  // described, in order: the steps with "manifest lists N" and "current NAME" / "stale NAME"
  // (Checked) among them.
  std::vector<std::string> all;
  std::vector<Receipt> received;
  std::vector<std::string> found;    // the names of Found events, in order
  std::size_t mostAhead = 0;         // the most downloads an Ahead event told of
  std::vector<std::string> reading;  // "NAME BYTES of TOTAL" of each Reading event
  int mostSetbacks = 0;              // the most setbacks a Received event told of
};

// The details of a mismatch in the steps: " [md5 GOT, wanted WANTED]",
// " [sha256 GOT, wanted WANTED]", " [N bytes, local kept]".
std::string md5Report(const std::string& got, const std::string& wanted);
std::string sha256Report(const std::string& got, const std::string& wanted);
std::string keptReport(std::uint64_t bytes);

// The steps of a pass that ended: "checking Brannix/1.0", `steps`, "done".
std::vector<std::string> passSteps(const std::vector<std::string>& steps);

// A release of `count` files f0, f1, ... of the same `content` (a server whose header blocks are
// not read gives every file the same bytes), listed with size and SHA-256 or by name and MD5
// alone, and the steps a pass tells of them.
struct SameFiles {
  std::string manifest;
  std::vector<std::string> steps;
};
SameFiles sameFiles(int count, const std::string& content, bool sized = true);
// The steps of a pass that stopped before its end (failed or handed off): "checking
// Brannix/1.0", `steps`.
std::vector<std::string> startedSteps(const std::vector<std::string>& steps);
// The hand-off's step, with the web site of testsupport::testSettings().
std::string outOfDateStep();

// A signed release line with an expiry `life` ahead (a month, as the manifest tool writes it).
std::string releaseLine(int serial, std::chrono::hours life = std::chrono::days(30));

// An observer that keeps what it is told as Observed. Another thread may look at what it kept
// while the pass reports to it.
class Recorder : public updater::PassObserver {
 public:
  void onEvent(const updater::PassEvent& event) override;
  // What it was told so far.
  Observed snapshot() const;
  std::vector<std::string> steps() const;

 private:
  mutable std::mutex m_mutex;
  Observed m_observed;
  std::thread::id m_thread = std::this_thread::get_id();
};

// One answer of the update server.
struct Answer {
  int status = 200;
  std::string body;
  bool cut = false;  // announce twice the body's length, send the body, then drop the connection
  std::string location = {};  // with a 3xx status: where the redirect points, under /downloads/
  std::size_t repeat = 0;     // send the body this many times, without announcing a length
  std::chrono::milliseconds delay = {};  // before answering
  std::chrono::milliseconds pace = {};   // send the body in ten pieces, this long apart
  // Honour "Range: bytes=N-": 206 with the body from N on, 416 when N is not within it.
  bool ranges = false;
  // Send the body (from the range's start) chunked, and drop the connection after this many
  // bytes of it.
  std::optional<std::size_t> dropAfter = {};
  // Answer a request with "Range" by 416 and "Content-Range: bytes */N" with this N.
  std::optional<std::size_t> refuseRangesAs = {};
  // The "Content-Type" of a body sent whole (no pace, range, drop, repeat or cut).
  std::string type = "application/octet-stream";
};

using Served = std::map<std::string, std::vector<Answer>>;
using Files = std::map<std::string, std::string>;

// A request as the server saw it.
struct Seen {
  std::string target;                             // as sent
  std::string range;                              // its "Range" header; empty when it had none
  int port = 0;                                   // the client's end of the connection
  std::chrono::steady_clock::time_point at = {};  // when it arrived
};

// The names of the regular files below the working directory, relative to it; the digest
// memory, which every pass that ends writes, is left out.
std::set<std::string> filesHere();

// The patch that makes `now` of `old`, made by the manifest tool's code (in the working
// directory, which it leaves as it was).
std::string patchOf(const std::string& old, const std::string& now);

// Requests the stop from a thread of its own as soon as `moment` holds (looked at every few
// milliseconds), as a user closing the window would, at any point of the pass's work.
class StopWhen {
 public:
  explicit StopWhen(std::function<bool()> moment);
  // Ends the watching thread.
  ~StopWhen() = default;
  std::stop_token token() const { return m_stop.get_token(); }

 private:
  std::stop_source m_stop;
  std::jthread m_watcher;  // last: it uses m_stop
};

// A way of running the pass, for suites parameterised over them.
struct PassShape {
  const char* label;
  updater::PassOptions options;
};

inline void PrintTo(const PassShape& shape, std::ostream* os) { *os << shape.label; }

// An update server under /downloads/ whose answers each test sets: the n-th request for a name
// (since its answers were last set) gets the n-th answer given for it, the last one repeating; a
// name without answers gets 404.
class ScriptedSource {
 public:
  virtual ~ScriptedSource() = default;
  // "http://HOST:PORT/downloads/".
  virtual std::string base() const = 0;
  // Sets the answers of the names given, their count of requests starting again.
  virtual void serve(const Served& served) = 0;
  // Every request received so far (over memory: port 0).
  virtual std::vector<Seen> seen() = 0;
  // The distinct "User-Agent" values received so far.
  virtual std::set<std::string> agents() = 0;
  // Every request target received so far, as sent.
  std::vector<std::string> requests();
};

// The update server on loopback. Answers `requestsPerConnection` requests on one connection
// before it closes it.
class ScriptedServer final : public ScriptedSource {
 public:
  explicit ScriptedServer(std::size_t requestsPerConnection = 5);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string base() const override { return m_server.url("/downloads/"); }
  void serve(const Served& served) override;
  std::vector<Seen> seen() override;
  std::set<std::string> agents() override;

 private:
  void answer(const httplib::Request& request, httplib::Response& response);

  std::mutex m_mutex;
  Served m_served;
  std::map<std::string, std::size_t> m_count;
  std::vector<Seen> m_seen;
  std::set<std::string> m_agents;
  testsupport::LoopbackServer m_server;  // last: stopped before what its handlers use goes
};

// The update server as a release held in memory, under `base` (a loopback address nothing
// listens at, so that a request that went past the transfers would be refused). An Answer's
// delay, pace, cut, drop, ranges and refusals are the memory release's own.
class ScriptedRelease final : public ScriptedSource {
 public:
  ScriptedRelease(testsupport::MemoryRelease& release, std::string base)
      : m_release(release), m_base(std::move(base)) {}
  std::string base() const override { return m_base; }
  void serve(const Served& served) override;
  std::vector<Seen> seen() override;
  std::set<std::string> agents() override;

 private:
  testsupport::MemoryRelease& m_release;
  const std::string m_base;
};

// A working directory and a ScriptedSource as the update server: a release in memory, or a
// loopback server when `overLoopback` is set before SetUp (for the tests of what goes over the
// wire: connections, HTTP, timing of the transport).
class UpdatePass : public testsupport::InTempDir {
 protected:
  void SetUp() override;

  void serve(const Served& served) { m_source->serve(served); }
  std::vector<std::string> requests() { return m_source->requests(); }
  std::vector<Seen> seen() { return m_source->seen(); }
  std::set<std::string> agents() { return m_source->agents(); }
  // Another source of the same kind (a mirror), numbered from 1 on.
  std::unique_ptr<ScriptedSource> newSource();

  // `options` with the pass's transfers over the memory release, unless over loopback.
  updater::PassOptions passOptions(updater::PassOptions options = {});
  // Runs the pass over this fixture's sources.
  updater::PassEnd pass(updater::PassObserver& observer, const updater::PassOptions& options = {},
                        std::stop_token stop = {});
  updater::PassEnd pass(std::ostream& out, const updater::PassOptions& options = {},
                        std::stop_token stop = {});
  // Runs the pass, expecting it to end with every line handled, and returns what it told.
  Observed runPass(const updater::PassOptions& options = {});

  settings::Settings settings = testsupport::testSettings();
  // Requests the server answers on one connection before it closes it (set before SetUp);
  // cpp-httplib's default.
  std::size_t requestsPerConnection = 5;
  bool overLoopback = false;
  testsupport::MemoryRelease release;

 private:
  std::unique_ptr<ScriptedSource> m_source;
  int m_sources = 0;
};

// The same over a loopback server.
class LoopbackPass : public UpdatePass {
 protected:
  LoopbackPass() { overLoopback = true; }
};

}  // namespace updatertest
