/*
 * Runs many downloads on one thread around a single libcurl multi handle. Callers put transfers
 * into a map under m_mutex and wake the thread; each pass of run() lets libcurl work, notes which
 * answers ended, then takes every live transfer a step on. A step opens a request, follows
 * redirects, announces the final answer and hands its bytes to the receiver. A FetchError on the
 * way leads to another source, a later try, a resumed range or the end. Receivers are called with
 * m_mutex held, so they must not call session methods that lock it.
 */
#include "pullkit/session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "pullkit/http.h"
#include "pullkit/session_transfer.h"

namespace pullkit {

namespace {

using Clock = std::chrono::steady_clock;

// How long the session's thread sleeps in libcurl at most between looks at its transfers.
constexpr std::chrono::milliseconds LOOK_INTERVAL{100};
// Connections to one host at once; with HTTP/2 the transfers share one.
constexpr long HOST_CONNECTIONS = 8;
// Idle connections kept for later transfers (libcurl's default, four for every transfer under
// way, closes them whenever few transfers run).
constexpr long KEPT_CONNECTIONS = 2 * HOST_CONNECTIONS;

// What lets a server tell whether a range still belongs to the answer it came from: a strong
// entity tag, else the modification date.
std::string validatorOf(const http::Answer& answer) {
  // A weak tag ("W/...") is passed over for the date, since it does not promise identical bytes.
  // With neither header the result is empty, and open() then sends its range without "If-Range".
  if (std::optional<std::string> tag = answer.header("ETag"); tag && !tag->starts_with("W/")) {
    return *tag;
  }
  return answer.header("Last-Modified").value_or("");
}

// Whether a failure cuts a transfer off in a way that asking for the rest may mend.
bool resumable(FetchFailure failure) {
  return failure == FetchFailure::ConnectionLost || failure == FetchFailure::MalformedAnswer;
}

}  // namespace

// With connections at 0 the limits are 8 to a host and 16 kept. 4 lowers both to 4 and caps the
// total at 4; 12 gives a total of 12, 8 to a host and 12 kept.
Session::Multi::Multi(std::size_t connections) {
  http::ensureCurl();
  handle = curl_multi_init();
  if (handle == nullptr) throw std::bad_alloc();
  curl_multi_setopt(handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  long host = HOST_CONNECTIONS, kept = KEPT_CONNECTIONS;
  if (connections > 0) {
    const long most = static_cast<long>(std::min<std::size_t>(connections, 1024));
    host = std::min(host, most);
    kept = std::min(kept, most);
    curl_multi_setopt(handle, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
  }
  curl_multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, host);
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, kept);
}

Session::Multi::~Multi() { curl_multi_cleanup(handle); }

Session::Session(std::string agent, std::shared_ptr<Sources> sources, std::size_t connections)
    : m_agent(std::move(agent)),
      m_sources(std::move(sources)),
      m_multi(std::make_unique<Multi>(connections)) {
  // Started last, when every member that run() uses has been built.
  m_thread = std::thread([this] { run(); });
}

// Taking the mutex waits out a receiver call under way. The thread then sees m_stopping before it
// would call another, and the wakeup spares the join the rest of a poll.
Session::~Session() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    for (auto& [id, transfer] : m_transfers) transfer->receiver = nullptr;
  }
  curl_multi_wakeup(m_multi->handle);
  m_thread.join();
  m_transfers.clear();  // answers go before the multi handle
}

Session::Id Session::start(const std::string& url, const Bounds& bounds, Receiver& receiver,
                           std::uint64_t from) {
  return start(url, bounds, receiver, from, {});
}

// The transfer is complete before it enters the map, as the session's thread may pick it up as
// soon as the lock is released. The receiver is kept by address and must live until the transfer
// has ended or been cancelled.
Session::Id Session::start(const std::string& url, const Bounds& bounds, Receiver& receiver,
                           std::uint64_t from, std::vector<std::string> headers) {
  auto transfer = std::make_unique<Transfer>();
  transfer->url = url;
  transfer->bounds = bounds;
  transfer->headers = std::move(headers);
  transfer->receiver = &receiver;
  transfer->onStop.emplace(bounds.stop, WakeSession{m_multi->handle});
  transfer->position = from;
  // The deadline counts from here, not from the first request, and so spans all tries and sources.
  if (bounds.deadline) transfer->deadline = Clock::now() + *bounds.deadline;
  placeUnderSources(*transfer);
  Id id = 0;
  {
    std::lock_guard lock(m_mutex);
    id = m_nextId++;
    m_transfers.emplace(id, std::move(transfer));
  }
  curl_multi_wakeup(m_multi->handle);
  return id;
}

// Returns true once the transfer has ended or when its id is unknown, and rethrows its failure.
// Reading the end also removes the entry, so a failure is thrown once and a second call just
// returns true.
bool Session::waitFor(Id id, std::stop_token stop, std::chrono::milliseconds most) {
  std::unique_lock lock(m_mutex);
  const auto ended = [&] {
    const auto found = m_transfers.find(id);
    if (found == m_transfers.end()) return true;
    if (!found->second->ended) return false;
    // Copied first, because erasing the entry destroys the transfer that holds it.
    const std::exception_ptr failure = found->second->failure;
    m_transfers.erase(found);
    if (failure) std::rethrow_exception(failure);
    return true;
  };
  if (ended()) return true;
  if (stop.stop_requested()) return false;
  // Any transfer's end stops the wait: while waiting for id 3, the end of id 5 makes this return
  // false before `most` is over. Callers have to ask again.
  const std::uint64_t endings = m_endings;
  m_ended.wait_for(lock, stop, most, [&] { return m_endings != endings; });
  return ended();
}

int Session::setbacks(Id id) {
  std::lock_guard lock(m_mutex);
  const auto found = m_transfers.find(id);
  return found == m_transfers.end() ? 0 : found->second->setbacks;
}

// Unlike waitFor(), this leaves the entry and its failure in place.
bool Session::ended(Id id) {
  std::lock_guard lock(m_mutex);
  const auto found = m_transfers.find(id);
  return found == m_transfers.end() || found->second->ended;
}

// Takes no lock. The wakeup makes the next pass ask the receiver's holding() again without waiting
// for the poll to run out.
void Session::drained(Id /*id*/) noexcept { curl_multi_wakeup(m_multi->handle); }

// Once this returns, the receiver is not called again, because its calls are made under the same
// mutex. An ended transfer goes at once; a running one still has an answer in libcurl, which
// belongs to the session's thread.
void Session::cancel(Id id) noexcept {
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_transfers.find(id);
    if (found == m_transfers.end()) return;
    if (found->second->ended) {
      m_transfers.erase(found);
      return;
    }
    found->second->receiver = nullptr;  // the session's thread drops it
  }
  curl_multi_wakeup(m_multi->handle);
}

// Builds the request from scratch, so nothing of an earlier redirect chain or source stays in it.
// The body bound shrinks by what is already there: 1000 allowed and 300 held leaves 700, and the
// min() keeps the difference from wrapping below 0.
void Session::open(Transfer& transfer, std::uint64_t from) {
  http::Request& request = transfer.request;
  request = {};
  request.url = transfer.url;
  request.transport = transfer.bounds.transport;
  if (transfer.bounds.maxBytes)
    request.maxBytes = *transfer.bounds.maxBytes -
                       std::min(*transfer.bounds.maxBytes, static_cast<std::size_t>(from));
  request.deadline = transfer.deadline;
  if (transfer.bounds.deadline) request.deadlineLength = *transfer.bounds.deadline;
  request.deadlineGrows = transfer.bounds.deadlineGrows;
  // "User-Agent;" is libcurl's form for a header sent with an empty value.
  request.headers.push_back(m_agent.empty() ? "User-Agent;" : "User-Agent: " + m_agent);
  request.headers.insert(request.headers.end(), transfer.headers.begin(), transfer.headers.end());
  request.http1 = transfer.http1 || spokenOverHttp1(transfer.url);
  // With another source left, one that cannot be reached soon is passed over.
  if (transfer.planAt + 1 < transfer.plan.size()) {
    request.transport.connectTimeout =
        std::min(request.transport.connectTimeout, request.transport.connectTimeoutBeforeNext);
  }
  // "If-Range" asks for the rest only if the file is unchanged; otherwise the server sends it
  // whole, so that two versions are not joined.
  if (from > 0) {
    request.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
    if (!transfer.validator.empty()) request.headers.push_back("If-Range: " + transfer.validator);
  }
  transfer.asked = from;
  transfer.triedFrom = transfer.position;
  transfer.begun = false;
  transfer.redirected.reset();
  send(transfer);
}

// Each request sent here, a redirect's too, gets a full set of tries and a new time window for
// them. freshNext is used up by one request.
void Session::send(Transfer& transfer) {
  transfer.answer.reset();
  transfer.request.freshConnection = std::exchange(transfer.freshNext, false);
  transfer.tries = 1;
  transfer.firstTry = Clock::now();
  transfer.retryAt.reset();
  transfer.answer = std::make_unique<http::Answer>(transfer.request, m_multi->handle, m_answered);
}

// The pause doubles with each try: a retryPause of 500 ms gives 500, 1000, then 2000. firstTry is
// left alone, so all tries share one connectTimeout window.
bool Session::retryLater(Transfer& transfer, const FetchError& error) {
  const std::optional<std::chrono::milliseconds> pause =
      http::retryPause(transfer.request, error, transfer.tries, transfer.firstTry);
  if (!pause) return false;
  ++transfer.tries;
  ++transfer.setbacks;
  transfer.answer.reset();
  transfer.request.freshConnection = true;
  transfer.retryAt = Clock::now() + *pause;
  return true;
}

// Runs under m_mutex, with the state settled before waiters and the receiver hear of it. The entry
// stays in the map until waitFor() or cancel() removes it.
void Session::finish(Transfer& transfer, std::exception_ptr failure) {
  leaveSource(transfer);
  transfer.answer.reset();
  transfer.ended = true;
  transfer.failure = std::move(failure);
  ++m_endings;
  m_endingsSeen.store(m_endings, std::memory_order_release);
  m_ended.notify_all();
  if (transfer.receiver != nullptr) transfer.receiver->ended();
}

void Session::resumeOrFail(Transfer& transfer, const FetchError& error) {
  // Not processed: not a try, and no source's failure.
  if (error.refused() && afterRefusal(transfer)) return;
  // With other sources to move to: once more over HTTP/1.1 first, on a connection of its own.
  if (transfer.path && error.http2() && !transfer.http1) {
    transfer.http1 = true;
    transfer.freshNext = true;
    ++transfer.setbacks;
    // This runs inside advance()'s catch clause, so an exception let out here would leave run()
    // and terminate the program.
    try {
      open(transfer, transfer.position);
    } catch (...) {
      finish(transfer, std::current_exception());
    }
    return;
  }
  // A lost connection that made progress resumes on its own source. A stalled one tries another
  // source first and resumes here only when moveOn() finds none.
  const bool resumesHere = mayResume(transfer, error);
  if (!(resumesHere && !error.stalled()) && mendable(transfer, error)) {
    takeTurns(transfer, error);
    if (moveOn(transfer, true)) return;
  }
  if (retryLater(transfer, error)) return;
  if (!resumesHere) {
    finish(transfer, std::make_exception_ptr(error));
    return;
  }
  // open() does not reset this count, which mayResume() holds against RESUMES. For the deadline
  // below, 5,000,000 body bytes at a minRate of 1,000,000 add 5 seconds.
  ++transfer.resumes;
  ++transfer.setbacks;
  // The time this try was granted for its bytes stays granted.
  if (transfer.answer && transfer.deadline && transfer.bounds.deadlineGrows &&
      transfer.bounds.transport.minRate > 0) {
    *transfer.deadline +=
        std::chrono::seconds(transfer.answer->bodyBytes() /
                             static_cast<std::uint64_t>(transfer.bounds.transport.minRate));
  }
  try {
    open(transfer, transfer.position);  // fails at once when the deadline has passed meanwhile
  } catch (...) {
    finish(transfer, std::current_exception());
  }
}

bool Session::mayResume(const Transfer& transfer, const FetchError& error) const noexcept {
  // A body that began at 1000 and broke off at 1000 has made no progress; at 1500 it has.
  const bool progressed = transfer.begun && transfer.position > transfer.triedFrom;
  return transfer.bounds.resume && resumable(error.failure()) && progressed &&
         transfer.resumes < RESUMES;
}

bool Session::retryDue(Transfer& transfer) {
  if (!transfer.retryAt) return true;
  if (Clock::now() < *transfer.retryAt) return false;
  transfer.retryAt.reset();
  // Built here and not through send(), which would set the tries back to 1 and restart their
  // window.
  transfer.answer = std::make_unique<http::Answer>(transfer.request, m_multi->handle);
  return true;
}

bool Session::beginBody(Transfer& transfer, http::Answer& answer) {
  if (std::optional<http::Request> next =
          transfer.opener.next(transfer.request, answer, transfer.redirected)) {
    // begun stays false, so the next hop's answer comes through here as well.
    transfer.request = std::move(*next);
    send(transfer);
    return false;
  }
  m_answered = true;
  if (answer.overHttp2()) {
    m_multiplexed.store(true, std::memory_order_relaxed);
    if (answer.connectionsMade() > 1) fewerStreams();  // libcurl sent a refused stream again
  }
  const long code = answer.code();
  // Fitness is judged only when the bounds ask for it and a second source exists. Leaving a source
  // over a 404 does not mark it failed; a 503 or an unfit 200 does.
  const bool fit = !transfer.bounds.fitAnswersOnly || !transfer.source || m_sources->size() < 2 ||
                   fitAnswer(code, answer.header("Content-Type"));
  // A source that fails the request, or does not have the file yet, leaves it to the next.
  if ((leftToOtherSources(code) || !fit) && moveOn(transfer, code != 404 && (code >= 500 || !fit)))
    return false;
  // An error answer gets this far when no source is left, and then goes to the receiver like any
  // other.
  const std::optional<std::uint64_t> from = rangeGranted(transfer, answer);
  if (!from) return false;
  // Only a successful answer sets the validator, so an error page's tag never stands for the file.
  if (isSuccess(code)) {
    transfer.validator = validatorOf(answer);
    if (const std::optional<std::string> date = answer.header("Last-Modified")) {
      const time_t seconds = curl_getdate(date->c_str(), nullptr);
      if (seconds != -1) transfer.receiver->modified(seconds);
    }
  }
  // Progress is measured from where this body really begins: if 500 was asked for and the server
  // starts at 0, a loss at 200 still counts as progress.
  transfer.begun = true;
  transfer.position = *from;
  transfer.triedFrom = *from;
  transfer.receiver->head({answer.url(), code, answer.status(), answer.headers()});
  if (transfer.source) transfer.receiver->servedBy(*transfer.source, fit);
  if (!transfer.receiver->begin(code, *from)) {
    finish(transfer, nullptr);
    return false;
  }
  return true;
}

void Session::deliver(Transfer& transfer, http::Answer& answer) {
  if (const std::string_view bytes = answer.arrived(); !bytes.empty()) {
    // Nothing is consumed, so the same bytes are offered again on a later pass.
    if (transfer.receiver->holding()) return;  // the answer holds the sender once it is full
    const bool more = transfer.receiver->write(bytes);
    transfer.position += bytes.size();
    if (transfer.counted) m_sources->received(*transfer.source, bytes.size());
    answer.consumeArrived();
    if (!more) {
      finish(transfer, nullptr);
      return;
    }
  }
  // A failure is raised only after the bytes that came before it were written, so position is
  // right for a resume.
  if (answer.ended() && answer.arrived().empty()) {
    answer.failIfFailed();
    finish(transfer, nullptr);
  }
}

void Session::advance(Transfer& transfer, Clock::duration waited) {
  if (transfer.bounds.stop.stop_requested()) {
    // The request has no address until the first open().
    const std::string& where = transfer.request.url.empty() ? transfer.url : transfer.request.url;
    finish(transfer, std::make_exception_ptr(FetchError(FetchFailure::Stopped, where, {})));
    return;
  }
  try {
    if (!retryDue(transfer)) return;
    if (!transfer.answer) open(transfer, transfer.position);
    http::Answer& answer = *transfer.answer;
    // Time the answer holds the sender for the receiver is not the sender's: the deadline of the
    // whole transfer (for its later tries) moves on by it, as the answer's own does.
    if (answer.paused() && transfer.deadline) *transfer.deadline += waited;
    answer.watch(waited);
    if (!answer.hasFinalHeaders()) {
      answer.failIfFailed();
      return;
    }
    if (!transfer.begun && !beginBody(transfer, answer)) return;
    deliver(transfer, answer);
  } catch (const FetchError& error) {
    resumeOrFail(transfer, error);
  } catch (...) {
    // Anything but a FetchError, such as an exception from a receiver, ends the transfer without
    // another try.
    finish(transfer, std::current_exception());
  }
}

void Session::run() {
  CURLM* multi = m_multi->handle;
  Clock::time_point last = Clock::now();
  for (;;) {
    int running = 0;
    // libcurl works without the mutex held, so start() and cancel() need not wait for it.
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) static_cast<http::Answer*>(owner)->ended(message->data.result);
    }
    const Clock::time_point now = Clock::now();
    const Clock::duration waited = now - last;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) break;
      for (auto& [id, transfer] : m_transfers) {
        if (transfer->ended) continue;
        // Does not go through finish(): no ending is counted, and the entry is erased after the
        // loop.
        if (transfer->receiver == nullptr) {  // cancelled
          transfer->answer.reset();
          leaveSource(*transfer);
          transfer->ended = true;
          continue;
        }
        advance(*transfer, waited);
        if (!transfer->ended) leaveIfSlow(*transfer, now);
      }
      std::erase_if(m_transfers, [](const auto& entry) {
        return entry.second->ended && entry.second->receiver == nullptr;
      });
    }
    // Taken after the loop, so time spent in receivers is not charged to the transfers as waiting.
    last = Clock::now();
    // A wakeup sent before the poll begins still ends it at once, so a new transfer is not left
    // waiting.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(LOOK_INTERVAL.count()), nullptr);
  }
  std::lock_guard lock(m_mutex);
  for (auto& [id, transfer] : m_transfers) transfer->answer.reset();
}

}  // namespace pullkit
