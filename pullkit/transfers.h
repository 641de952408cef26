// The pass's road to the network: transfers started, waited for and cancelled by their ids, their
// bodies handed to receivers. pullkit::Session carries them over libcurl; tests may put a release
// held in memory behind the same calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pullkit/pullkit.h"

namespace pullkit {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The value of the first of `headers` named `name`, matched without regard to case.
std::optional<std::string> headerOf(const Headers& headers, const std::string& name);

// The head of the answer a transfer's redirect chain ended in, as received.
struct AnswerHead {
  std::string url;             // the address finally requested
  long code = 0;               // the answer's own code
  std::optional<long> status;  // the status the redirect and error handlers recorded, if any
  Headers headers;             // names and values as received, in their order
};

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
  // Under the session's sources: the transfer leaves `source` for the next one; `again`: its plan
  // comes back to it later (one that went silent on its first turn, or crawled).
  virtual void leftSource(std::size_t /*source*/, bool /*again*/) {}
  // The head of the answer begin() is about to be told of.
  virtual void head(const AnswerHead& /*head*/) {}
  // Whether the receiver holds as much as it takes for now: while it does, no write() comes and
  // the sender is held (see Transfers::drained()). Asked again before each write(), so a receiver
  // may stop holding by itself.
  virtual bool holding() const { return false; }
  // The transfer ended, well or not: its outcome waits for Transfers::waitFor(). The last call.
  virtual void ended() {}
};

class Transfers {
 public:
  using Id = std::uint64_t;
  // The longest a wait goes without looking at its stop, and what the pass's scheduler waits at a
  // time before it looks at the rest of its work.
  static constexpr std::chrono::milliseconds MEANWHILE{100};

  virtual ~Transfers() = default;

  // Starts fetching `url` within `bounds` into `receiver`, which must outlive the transfer (until
  // its wait ends or cancel() is called). With `from` above 0 asks for the bytes from `from` on
  // ("Range"); receiver.begin() says what came. A transfer whose connection is lost (or whose
  // sender falls below the rate floor) after body bytes arrived continues where it stopped, asking
  // for the rest with "Range" and, when the first answer gave a validator, "If-Range"; at most
  // Session::RESUMES times, only while each try adds bytes, and not at all without bounds.resume.
  // A request whose transport fails before any byte of its answer arrived is sent again on a
  // fresh connection, as bounds.transport.tries and retryPause allow (other transfers run on
  // meanwhile). The deadline keeps counting across tries, and grows with every byte received when
  // bounds.deadlineGrows. Once bounds.stop is requested, the transfer ends with Stopped.
  virtual Id start(const std::string& url, const Bounds& bounds, Receiver& receiver,
                   std::uint64_t from = 0) = 0;
  // Waits at most `most` for transfer `id` to end; the end of any transfer and the stop end the
  // wait early. Returns true once the transfer has ended, and forgets it (also for an `id` that
  // is not known); false when it still runs (the stop requested, `most` over, or another
  // transfer ended). Throws FetchError when it failed, or what its receiver threw.
  virtual bool waitFor(Id id, std::stop_token stop, std::chrono::milliseconds most) = 0;
  // How often transfer `id` lost its connection (or failed before its answer) and tried again so
  // far; 0 for an `id` that is not known.
  virtual int setbacks(Id id) = 0;
  // Whether transfer `id` is over, its outcome waiting for a wait; true for an `id` that is not
  // known.
  virtual bool ended(Id id) = 0;
  // How many transfers have ended so far: while it stays the same, none has.
  virtual std::uint64_t endings() const noexcept = 0;
  // Whether an answer came over HTTP/2: its server carries many transfers on one connection.
  virtual bool multiplexed() const noexcept = 0;
  // Ends transfer `id` if it still runs, and forgets it; its receiver is not called once this
  // returns.
  virtual void cancel(Id id) noexcept = 0;
  // The receiver of transfer `id` holds less than it did (Receiver::holding()): the transfer goes
  // on. Held time counts against neither the transfer's deadline nor its rate floor.
  virtual void drained(Id /*id*/) noexcept {}

  // Waits for transfer `id` to end and forgets it. Returns true once the transfer has ended (also
  // for an `id` that is not known), false when `stop` was requested before: the transfer then
  // runs on, its receiver still called, until cancel(). Throws as waitFor().
  bool wait(Id id, std::stop_token stop = {});
};

}  // namespace pullkit
