// A transfer session: several downloads at once, over connections that are kept from one
// download to the next for the session's life (up to 8 to a host, more kept idle).
//
// One libcurl multi handle, run on a thread of the session's own, carries every transfer: its
// connections, TLS sessions, name lookups and trusted-certificate store are reused; a server that
// offers HTTP/2 gets the transfers multiplexed over one connection, others get kept-alive
// HTTP/1.1 connections. Every transfer keeps to the bounds it was started with, as a fetch does
// (body size, deadline, rate floor, header bytes, redirects), and follows redirects like fetch().
// fetch() and pullKit() never use a session: each of their calls has a connection of its own.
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

#include "pullkit/pullkit.h"
#include "pullkit/sources.h"

namespace pullkit {

namespace http {
class Answer;
}

// Where the body of a session transfer goes. Its calls come from the session's thread, one at a
// time, never after the transfer was cancelled.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The chain ended in an answer with code `finalCode` (redirects followed) whose body holds the
  // file's bytes from offset `from` on: 0, unless a range was asked for and granted (206). A 416
  // to a range comes with the offset that was asked for only when its "Content-Range: bytes */N"
  // shows that the file is exactly that long (the receiver holds it whole); any other 416 to a
  // range starts the transfer over, once, without one. Returns whether to take the body; a
  // body not taken ends the transfer at once, as a success. Called again when a transfer starts
  // over or continues after a lost connection.
  virtual bool begin(long finalCode, std::uint64_t from) = 0;
  // The successful answer that begin() is about to be told of is dated by its "Last-Modified"
  // at `seconds` since the epoch (UTC); not called when it has none that can be read.
  virtual void modified(std::int64_t /*seconds*/) {}
  // The next bytes of the body. Returns false to end the transfer at once, as a success; what it
  // throws fails the transfer and comes out of Session::wait().
  virtual bool write(std::string_view bytes) = 0;
  // The answer begin() is about to be told of comes from the session's source number `source`
  // (see Session's sources); not called for an address under none of them. `fit`: false for an
  // answer that is no fit answer to a transfer that asked for fit ones (Bounds::fitAnswersOnly),
  // which holds as the last source's.
  virtual void servedBy(std::size_t /*source*/, bool /*fit*/) {}
};

class Session {
 public:
  using Id = std::uint64_t;
  // The longest wait() goes between two calls of its `meanwhile`.
  static constexpr std::chrono::milliseconds MEANWHILE{100};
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

  // Starts fetching `url` within `bounds` into `receiver`, which must outlive the transfer (until
  // wait() returns or cancel() is called). With `from` above 0 asks for the bytes from `from` on
  // ("Range"); receiver.begin() says what came. A transfer whose connection is lost (or whose
  // sender falls below the rate floor) after body bytes arrived continues where it stopped, asking
  // for the rest with "Range" and, when the first answer gave a validator, "If-Range"; at most
  // RESUMES times, and only while each try adds bytes. A request whose transport fails before
  // any byte of its answer arrived is sent again on a fresh connection, as
  // bounds.transport.tries and retryPause allow (other transfers run on meanwhile). The deadline
  // keeps counting across tries, and grows with every byte received when bounds.deadlineGrows.
  Id start(const std::string& url, const Bounds& bounds, Receiver& receiver,
           std::uint64_t from = 0);
  // Waits for transfer `id` to end and forgets it, calling `meanwhile` on this thread at least
  // every MEANWHILE (what it throws comes through; the transfer then runs on). Returns true once
  // the transfer has ended (also for an `id` the session does not know), false when `stop` was
  // requested before: the transfer then runs on, its receiver still called, until cancel() or
  // the session's end. Throws FetchError when it failed, or what its receiver threw.
  bool wait(Id id, std::stop_token stop = {}, const std::function<void()>& meanwhile = {});
  // How often transfer `id` lost its connection (or failed before its answer) and tried again so
  // far; 0 for an `id` the session does not know.
  int setbacks(Id id);
  // Whether transfer `id` is over, its outcome waiting for wait(); true for an `id` the session
  // does not know.
  bool ended(Id id);
  // How many transfers have ended so far: while it stays the same, none has.
  std::uint64_t endings() const noexcept { return m_endingsSeen.load(std::memory_order_acquire); }
  // Whether an answer of the session came over HTTP/2: its server carries many transfers on one
  // connection.
  bool multiplexed() const noexcept { return m_multiplexed.load(std::memory_order_relaxed); }
  // Ends transfer `id` if it still runs, and forgets it; its receiver is not called once this
  // returns.
  void cancel(Id id) noexcept;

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
