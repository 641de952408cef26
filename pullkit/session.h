// A transfer session: several downloads at once, over connections that are kept from one
// download to the next for the session's life (up to 8 to a host, more kept idle).
//
// One libcurl multi handle, run on a thread of the session's own, carries every transfer: its
// connections, TLS sessions, name lookups and trusted-certificate store are reused; a server that
// offers HTTP/2 gets the transfers multiplexed over one connection, others get kept-alive
// HTTP/1.1 connections. Every transfer keeps to the bounds it was started with, as a fetch does
// (body size, deadline, rate floor, header bytes, redirects), and follows redirects like fetch().
// fetch() and pullKit() carry each of their HTTP calls over a session of its own, so that no
// connection outlives the call (see fetch() below).
//
// A session may have sources: base addresses that serve the same files (a release and its
// mirrors). A transfer of an address under one of them may then be served by any (unless its
// bounds say otherwise): it starts on the one Sources::plan() puts first, and moves to the next
// when a source fails it in a way another may mend: the name cannot be resolved, the connection
// is refused, TLS fails, the sender goes silent (Transport::silenceTimeout), the answer is
// malformed, or the final answer is a 5xx or a 404. Such a source is tried last from then on (a
// 404 alone does not mark it: the mirror may lag). The failure of the last source is the
// transfer's. A connection lost in the middle of a body is continued on the same source first,
// as without sources. An HTTP/2 stream or connection error sends the request once more over
// HTTP/1.1 on the same source before it moves on. While another source is left, a source that
// cannot be reached within Transport::connectTimeoutBeforeNext is passed over; a transfer that
// has been Transport::slowSourceAfter on a source measured at under a quarter of another's rate
// moves to the next source too.
//
// A stream an HTTP/2 server refuses (REFUSED_STREAM: it did not process the request) libcurl
// sends again by itself on a fresh connection, up to five times; such answers halve the streams
// the session puts on one connection from then on (once a second at most). Once libcurl gives
// up on one, the request goes once more over HTTP/1.1, on a connection of its own, without
// counting as a try (within its deadline), and so does every later request to that host (a
// server that allows no stream at all refuses every one).
//
// A transfer whose bounds' stop is requested ends at once with FetchFailure::Stopped, wherever it
// is (the pause before another try too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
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
#include <vector>

#include "pullkit/outcome.h"
#include "pullkit/pullkit.h"
#include "pullkit/sources.h"
#include "pullkit/transfers.h"

namespace pullkit {

namespace http {
class Answer;
}

// What a one-call fetch on a session brought (Session::fetch()).
struct Fetched {
  FetchResult result;                 // as fetch() gives it for an HTTP answer
  long finalCode = 0;                 // the code of the answer the redirect chain ended in
  std::optional<std::size_t> source;  // the source that served it, under the session's sources
  bool fit = true;                    // see Receiver::servedBy()
  // The sources it left before the one that served it, in order, each with whether it was to
  // come again (see Receiver::leftSource()).
  std::vector<std::pair<std::size_t, bool>> left;
};

class Session final : public Transfers {
 public:
  // Tries of one transfer after a lost connection, each of which must have added bytes.
  static constexpr int RESUMES = 5;

  // Every request sends `agent` as its "User-Agent". `sources`: see above. `connections`: the
  // most connections the session holds at once, idle ones included (0: 8 to a host, 16 kept
  // idle); a transfer that finds none free waits for one.
  explicit Session(std::string agent, std::shared_ptr<Sources> sources = nullptr,
                   std::size_t connections = 0);
  // Ends every transfer (no receiver is called any more) and the session's thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The transfers' contract (see Transfers), with the session's tries, resumes and sources as
  // told above.
  Id start(const std::string& url, const Bounds& bounds, Receiver& receiver,
           std::uint64_t from = 0) override;
  bool waitFor(Id id, std::stop_token stop, std::chrono::milliseconds most) override;
  int setbacks(Id id) override;
  bool ended(Id id) override;
  std::uint64_t endings() const noexcept override {
    return m_endingsSeen.load(std::memory_order_acquire);
  }
  bool multiplexed() const noexcept override {
    return m_multiplexed.load(std::memory_order_relaxed);
  }
  void cancel(Id id) noexcept override;
  void drained(Id id) noexcept override;

  // start() with `headers` ("Name: value" lines) sent with every request of the transfer, after
  // the session's "User-Agent".
  Id start(const std::string& url, const Bounds& bounds, Receiver& receiver, std::uint64_t from,
           std::vector<std::string> headers);
  // A one-call fetch: starts `url` (with `headers`, as above) and waits for its end, its body held
  // in memory, at most bounds.maxBytes and bounds.transport.maxFetchBytes of it (TooLarge past
  // them). The fault is the FetchError the transfer ended with.
  Outcome<Fetched> fetch(const std::string& url, Bounds bounds,
                         std::vector<std::string> headers = {});

 private:
  struct Transfer;
  void run();
  using Clock = std::chrono::steady_clock;
  // Takes the transfer a step on from what its answer brought since the last look.
  void advance(Transfer& transfer, std::chrono::steady_clock::duration waited);
  // Whether the transfer may go on now: false while a try waits out its pause; sends the try when
  // its pause is over.
  bool retryDue(Transfer& transfer);
  // Tells the receiver of the answer the chain ended in, or sends the request that comes next
  // (a redirect, or the file anew when the range came wrong). Returns whether the body is taken
  // from this answer now.
  bool beginBody(Transfer& transfer, http::Answer& answer);
  // The offset the body of the final answer begins at: 0, or the one asked for when the answer
  // grants it. nullopt when the request has gone again without a range. Throws FetchError when the
  // server refuses the range once more after the transfer started over.
  std::optional<std::uint64_t> rangeGranted(Transfer& transfer, const http::Answer& answer);
  // Hands what arrived to the receiver, and ends the transfer when its body is done.
  void deliver(Transfer& transfer, http::Answer& answer);
  // Asks for the file from `from` on, sending a request anew.
  void open(Transfer& transfer, std::uint64_t from);
  // Sends the transfer's request for a first try.
  void send(Transfer& transfer);
  // When `error` is transient and another try is allowed, sets the transfer's request to go
  // again on a fresh connection after a pause, and returns true.
  bool retryLater(Transfer& transfer, const FetchError& error);
  // Sends the transfer's request to the next source of its plan (`failed`: the one it leaves is
  // marked failed; `setback`: counted among the transfer's setbacks), continuing or starting
  // over as its bounds say. Returns false when it has no source left, or none at all.
  bool moveOn(Transfer& transfer, bool failed, bool setback = true);
  // Puts a transfer whose address is under one of the sources on the first source of its plan
  // (when it may be served by any).
  void placeUnderSources(Transfer& transfer);
  // The transfer no longer runs on its source.
  void leaveSource(Transfer& transfer) noexcept;
  // Moves the transfer on when it runs far slower on its source than another source serves (one
  // that starts over elsewhere: or than its source served before).
  void leaveIfSlow(Transfer& transfer, Clock::time_point now);
  void resumeOrFail(Transfer& transfer, const FetchError& error);
  // Whether the transfer may continue where its connection was lost with `error`.
  bool mayResume(const Transfer& transfer, const FetchError& error) const noexcept;
  // Whether another source may mend `error` of the transfer's source.
  static bool mendable(const Transfer& transfer, const FetchError& error) noexcept;
  // A transfer that takes its sources in turns (Bounds::eachSourceInTurn) leaves its source after
  // `error`: a source that went silent on its first turn comes again after all the others.
  void takeTurns(Transfer& transfer, const FetchError& error);
  // Sends the request of a transfer whose stream the server refused again, over HTTP/1.1, and
  // every later request to its host; returns false when it went over HTTP/1.1 already.
  bool afterRefusal(Transfer& transfer);
  // Fewer streams at once on one connection, after the server refused one.
  void fewerStreams();
  // Whether requests to the host of `url` go over HTTP/1.1, their streams refused before.
  bool spokenOverHttp1(const std::string& url) const;
  void finish(Transfer& transfer, std::exception_ptr failure);

  const std::string m_agent;
  const std::shared_ptr<Sources> m_sources;
  struct Multi;
  std::unique_ptr<Multi> m_multi;
  std::mutex m_mutex;                            // guards the transfers and the receivers' calls
  std::condition_variable_any m_ended;           // a transfer ended
  std::uint64_t m_endings = 0;                   // transfers ended so far
  std::atomic<std::uint64_t> m_endingsSeen = 0;  // the same, read without the lock
  std::map<Id, std::unique_ptr<Transfer>> m_transfers;
  Id m_nextId = 1;
  // Whether an answer has come: only then is it known whether the server multiplexes, and later
  // transfers wait for a connection they can share (libcurl holds transfers that wait before
  // that until another one ends).
  bool m_answered = false;
  std::atomic<bool> m_multiplexed = false;
  // Of the session's thread: the streams put on one HTTP/2 connection at once, and the hosts
  // ("scheme://authority") whose requests go over HTTP/1.1 after their streams were refused.
  long m_streams = 0;  // libcurl's own bound until a refusal
  Clock::time_point m_streamsHalved;
  std::set<std::string> m_http1Hosts;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace pullkit
