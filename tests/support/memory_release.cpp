#include "tests/support/memory_release.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>
#include <utility>

#include "pullkit/session.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using pullkit::FetchError;
using pullkit::FetchFailure;

// The largest piece of a body handed to a receiver at once.
constexpr std::size_t PIECE = 64 * 1024;

bool isSuccess(long code) { return code >= 200 && code < 300; }

struct Transfer {
  pullkit::Bounds bounds;
  pullkit::Receiver* receiver = nullptr;
  std::string origin;  // the address a try starts from (on the source of the try)
  std::string rest;    // under a source: the address after its base
  std::vector<std::size_t> plan;
  std::size_t planAt = 0;
  std::optional<std::size_t> source;
  std::optional<Clock::time_point> deadline;
  // Where the try under way stands: its address (after redirects), the range it asked for, the
  // offset the receiver holds to, where the try began.
  std::string url;
  std::uint64_t asked = 0;
  std::uint64_t position = 0;
  std::uint64_t triedFrom = 0;
  bool begun = false;
  bool startedOver = false;
  int tries = 0;
  int resumes = 0;
  int hops = 0;
  int lost = 0;  // setbacks so far
  enum class Phase { Request, Answer, Body } phase = Phase::Request;
  MemoryAnswer answer;
  // What the answer sends: `length` bytes of answer.body repeated, from `skip` on.
  std::uint64_t length = 0;
  std::uint64_t skip = 0;
  std::uint64_t sent = 0;
  std::string piece;
  Clock::time_point due = Clock::now();
  // Under the transfers' lock.
  bool ended = false;
  bool cancelled = false;
  std::exception_ptr failure;
  int setbacks = 0;
};

// The transfers: one thread of their own steps each transfer when it is due, calling its
// receiver with the lock released, so that a wait or a cancel is never held up by a receiver
// but for the one the cancel is for.
class MemoryTransfers final : public pullkit::Transfers {
 public:
  MemoryTransfers(MemoryRelease& release, std::string agent,
                  std::shared_ptr<pullkit::Sources> sources)
      : m_release(release),
        m_agent(std::move(agent)),
        m_sources(std::move(sources)),
        m_thread([this](std::stop_token quit) { run(quit); }) {}
  ~MemoryTransfers() override {
    m_thread.request_stop();
    m_thread.join();
  }

  Id start(const std::string& url, const pullkit::Bounds& bounds, pullkit::Receiver& receiver,
           std::uint64_t from) override {
    auto t = std::make_shared<Transfer>();
    t->bounds = bounds;
    t->receiver = &receiver;
    t->origin = url;
    if (bounds.deadline) t->deadline = Clock::now() + *bounds.deadline;
    if (m_sources) {
      if (const auto split = m_sources->split(url)) {
        t->rest = split->second;
        t->plan = bounds.otherSources
                      ? m_sources->plan(false, bounds.lastSources, Clock::now(), bounds.notFrom)
                      : std::vector<std::size_t>{split->first};
        if (bounds.otherSources) m_sources->ended(t->plan.front());
        t->source = t->plan.front();
        t->origin = m_sources->base(*t->source) + t->rest;
      }
    }
    open(*t, from);
    std::lock_guard lock(m_mutex);
    const Id id = ++m_lastId;
    m_transfers.emplace(id, std::move(t));
    ++m_changes;
    m_wake.notify_all();
    return id;
  }

  bool waitFor(Id id, std::stop_token stop, std::chrono::milliseconds most) override {
    std::unique_lock lock(m_mutex);
    const auto found = m_transfers.find(id);
    if (found == m_transfers.end()) return true;
    const std::shared_ptr<Transfer> t = found->second;
    const std::uint64_t seen = m_endings;
    m_wake.wait_until(lock, stop, Clock::now() + most,
                      [&] { return t->ended || m_endings != seen; });
    if (!t->ended) return false;
    m_transfers.erase(id);
    if (t->failure) std::rethrow_exception(t->failure);
    return true;
  }

  int setbacks(Id id) override {
    std::lock_guard lock(m_mutex);
    const auto found = m_transfers.find(id);
    return found == m_transfers.end() ? 0 : found->second->setbacks;
  }

  bool ended(Id id) override {
    std::lock_guard lock(m_mutex);
    const auto found = m_transfers.find(id);
    return found == m_transfers.end() || found->second->ended;
  }

  std::uint64_t endings() const noexcept override {
    std::lock_guard lock(m_mutex);
    return m_endings;
  }

  bool multiplexed() const noexcept override { return false; }

  void cancel(Id id) noexcept override {
    std::unique_lock lock(m_mutex);
    const auto found = m_transfers.find(id);
    if (found == m_transfers.end()) return;
    found->second->cancelled = true;
    m_transfers.erase(found);
    ++m_changes;
    m_wake.wait(lock, [&] { return m_calling != id; });
  }

 private:
  void run(std::stop_token quit) {
    std::unique_lock lock(m_mutex);
    while (!quit.stop_requested()) {
      Id nextId = 0;
      std::shared_ptr<Transfer> next;
      for (const auto& [id, t] : m_transfers) {
        if (!t->ended && (!next || t->due < next->due)) {
          next = t;
          nextId = id;
        }
      }
      if (!next) {
        m_wake.wait(lock, quit, [&] { return !m_transfers.empty() && anyRunning(); });
        continue;
      }
      if (next->due > Clock::now()) {
        const Clock::time_point due = next->due;
        const std::uint64_t changes = m_changes;
        m_wake.wait_until(lock, quit, due, [&] { return m_changes != changes; });
        continue;
      }
      m_calling = nextId;
      lock.unlock();
      std::exception_ptr failure;
      bool over = false;
      try {
        over = step(*next);
      } catch (...) {
        failure = std::current_exception();
        over = true;
      }
      lock.lock();
      m_calling = 0;
      next->setbacks = next->lost;
      if (over && !next->cancelled) {
        next->ended = true;
        next->failure = failure;
        ++m_endings;
      }
      m_wake.notify_all();
    }
  }

  bool anyRunning() const {
    return std::any_of(m_transfers.begin(), m_transfers.end(),
                       [](const auto& entry) { return !entry.second->ended; });
  }

  // Takes the transfer one step on. Returns whether it is over; throws its failure.
  bool step(Transfer& t) {
    try {
      checkDeadline(t);
      switch (t.phase) {
        case Transfer::Phase::Request:
          return request(t);
        case Transfer::Phase::Answer:
          return answer(t);
        case Transfer::Phase::Body:
          return deliver(t);
      }
      return true;
    } catch (const FetchError& error) {
      return failed(t, error);
    }
  }

  void checkDeadline(const Transfer& t) const {
    if (t.deadline && Clock::now() >= *t.deadline)
      throw FetchError(FetchFailure::TimedOut, t.url, "the deadline passed");
  }

  // Asks for the file from `from` on from the transfer's origin.
  static void open(Transfer& t, std::uint64_t from) {
    t.url = t.origin;
    t.asked = from;
    t.triedFrom = t.position;
    t.begun = false;
    t.hops = 0;
    t.phase = Transfer::Phase::Request;
    t.due = Clock::now();
  }

  bool request(Transfer& t) {
    t.answer = m_release.answer(t.url, t.asked, m_agent);
    if (t.answer.refused)
      throw FetchError(FetchFailure::Connect, t.url, "connection refused", true);
    t.phase = Transfer::Phase::Answer;
    t.due = Clock::now() + t.answer.delay;
    if (t.deadline) t.due = std::min(t.due, *t.deadline);
    return false;
  }

  bool answer(Transfer& t) {
    const MemoryAnswer& a = t.answer;
    if (a.status >= 300 && a.status < 400 && !a.location.empty()) {
      if (++t.hops > t.bounds.transport.maxRedirects)
        throw FetchError(FetchFailure::RedirectLoop, t.url, "too many redirects");
      t.url = a.location;
      t.phase = Transfer::Phase::Request;
      return false;
    }
    long code = a.status;
    const bool fit = !t.bounds.fitAnswersOnly || !t.source || m_sources->size() < 2 ||
                     pullkit::fitAnswer(code, a.type);
    if ((pullkit::leftToOtherSources(code) || !fit) &&
        moveOn(t, code != 404 && (code >= 500 || !fit)))
      return false;
    std::uint64_t size = a.body.size() * std::max<std::uint64_t>(a.repeat, 1);
    std::uint64_t from = 0;
    if (t.asked > 0 && (a.refuseRangesAs || a.ranges)) {
      const std::optional<std::size_t> refusedAs =
          a.refuseRangesAs ? a.refuseRangesAs
                           : (t.asked >= size ? std::optional<std::size_t>(size) : std::nullopt);
      if (!refusedAs) {
        code = 206;
        from = t.asked;
      } else if (*refusedAs == t.asked) {
        code = 416;
        from = size = t.asked;
      } else {
        if (t.startedOver) {
          throw FetchError(FetchFailure::MalformedAnswer, t.url,
                           "the server refused to continue the download and gave no whole answer");
        }
        t.startedOver = true;
        open(t, 0);
        return false;
      }
    }
    if (!a.chunked && t.bounds.maxBytes) {  // the session refuses an announced length at once
      const std::uint64_t most =
          *t.bounds.maxBytes - std::min<std::uint64_t>(*t.bounds.maxBytes, t.asked);
      if (size - from > most) {
        throw FetchError(FetchFailure::TooLarge, t.url,
                         "the answer announces more than " + std::to_string(most) + " bytes");
      }
    }
    if (isSuccess(code) && a.modified) t.receiver->modified(*a.modified);
    t.begun = true;
    t.position = from;
    t.triedFrom = from;
    // The head as the session tells it: the length of a body sent with one, and of a range the
    // whole it is part of.
    pullkit::Headers headers;
    if (!a.chunked && a.repeat == 0) {
      headers.emplace_back("Content-Length", std::to_string(size - from));
      if (code == 206) {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(size - 1) + "/" +
                                                  std::to_string(size));
      }
    }
    t.receiver->head({t.url, code, std::nullopt, std::move(headers)});
    if (t.source) t.receiver->servedBy(*t.source, fit);
    if (!t.receiver->begin(code, from)) return true;
    t.skip = from;
    t.length = size - from;
    t.sent = 0;
    t.phase = Transfer::Phase::Body;
    return false;
  }

  bool deliver(Transfer& t) {
    const MemoryAnswer& a = t.answer;
    const std::uint64_t limit = std::min<std::uint64_t>(a.cutAfter.value_or(t.length), t.length);
    const std::uint64_t most =
        a.pace.count() > 0 ? std::max<std::uint64_t>(1, t.length / 10) : PIECE;
    std::uint64_t n = std::min(most, limit - t.sent);
    // As the session does: the piece that would cross the bound is refused whole.
    if (t.bounds.maxBytes && t.position + n > *t.bounds.maxBytes) {
      throw FetchError(FetchFailure::TooLarge, t.url,
                       "the body is longer than " + std::to_string(*t.bounds.maxBytes) + " bytes");
    }
    if (n > 0) {
      t.piece.resize(n);
      for (std::uint64_t i = 0; i < n;) {  // the body repeated, from where the piece begins
        const std::uint64_t at = (t.skip + t.sent + i) % a.body.size();
        const std::uint64_t run = std::min<std::uint64_t>(n - i, a.body.size() - at);
        t.piece.replace(i, run, a.body, at, run);
        i += run;
      }
      const bool more = t.receiver->write(t.piece);
      t.sent += n;
      t.position += n;
      if (t.deadline && t.bounds.deadlineGrows && t.bounds.transport.minRate > 0)
        *t.deadline += std::chrono::milliseconds(1000 * n / t.bounds.transport.minRate);
      if (!more) return true;
    }
    if (t.sent < limit) {
      t.due = Clock::now() + a.pace;
      return false;
    }
    if (a.cutAfter)
      throw FetchError(FetchFailure::ConnectionLost, t.url, "the connection was lost");
    return true;
  }

  // What the session does after a failure: continues where the body stopped, sends a request
  // that failed before its answer again, moves to the next source, or fails.
  bool failed(Transfer& t, const FetchError& error) {
    const bool resumable = error.failure() == FetchFailure::ConnectionLost ||
                           error.failure() == FetchFailure::MalformedAnswer;
    const bool resumes =
        resumable && t.begun && t.position > t.triedFrom && t.resumes < pullkit::Session::RESUMES;
    if (!resumes && pullkit::otherSourceMayMend(error) && moveOn(t, true)) return false;
    if (error.transient() && t.tries + 1 < t.bounds.transport.tries) {
      ++t.tries;
      ++t.lost;
      t.phase = Transfer::Phase::Request;
      t.due = Clock::now() + t.bounds.transport.retryPause;
      return false;
    }
    if (!resumes) throw error;
    ++t.resumes;
    ++t.lost;
    open(t, t.position);
    return false;
  }

  // Sends the transfer to the next source of its plan; false when none is left.
  bool moveOn(Transfer& t, bool failedThere) {
    if (!t.source || t.planAt + 1 >= t.plan.size()) return false;
    if (failedThere) m_sources->failed(*t.source);
    t.source = t.plan[++t.planAt];
    t.origin = m_sources->base(*t.source) + t.rest;
    t.tries = 0;
    ++t.lost;
    open(t, t.bounds.continueElsewhere ? t.position : 0);
    return true;
  }

  MemoryRelease& m_release;
  const std::string m_agent;
  const std::shared_ptr<pullkit::Sources> m_sources;
  mutable std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::map<Id, std::shared_ptr<Transfer>> m_transfers;
  Id m_lastId = 0;
  Id m_calling = 0;  // the transfer whose receiver the thread calls now
  std::uint64_t m_endings = 0;
  std::uint64_t m_changes = 0;  // transfers started or cancelled
  std::jthread m_thread;        // last: it uses everything above
};

}  // namespace

void MemoryRelease::serve(const std::string& url, std::vector<MemoryAnswer> answers) {
  std::lock_guard lock(m_mutex);
  m_answers[url] = std::move(answers);
  m_count.erase(url);
}

namespace {

// `url` with its %XX escapes decoded, as a server reads the path it is asked for.
std::string decoded(const std::string& url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() &&
        std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

// `url` with the "." and ".." segments of its path resolved, as the transport sends it.
std::string withoutDotSegments(const std::string& url) {
  const std::size_t host = url.find("//");
  const std::size_t path = host == std::string::npos ? 0 : url.find('/', host + 2);
  if (path == std::string::npos) return url;
  std::vector<std::string> kept;
  std::size_t at = path + 1;
  for (;;) {
    const std::size_t end = std::min(url.find('/', at), url.size());
    const std::string segment = url.substr(at, end - at);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    if (end == url.size()) break;
    at = end + 1;
  }
  std::string out = url.substr(0, path);
  for (const std::string& segment : kept) out += "/" + segment;
  return out;
}

}  // namespace

std::vector<MemoryRequest> MemoryRelease::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<MemoryRequest> MemoryRelease::requestsFor(const std::string& url) const {
  std::lock_guard lock(m_mutex);
  std::vector<MemoryRequest> found;
  for (const MemoryRequest& r : m_requests)
    if (r.url == url) found.push_back(r);
  return found;
}

MemoryAnswer MemoryRelease::answer(const std::string& url, std::uint64_t from,
                                   const std::string& agent) {
  std::lock_guard lock(m_mutex);
  const std::string sent = withoutDotSegments(url);
  m_requests.push_back({sent, from, agent, Clock::now()});
  const std::string path = decoded(sent);
  const auto found = m_answers.find(path);
  if (found == m_answers.end() || found->second.empty())
    return {.status = 404, .body = "no such file", .type = "text/plain"};
  const std::size_t index = std::min(m_count[path]++, found->second.size() - 1);
  return found->second[index];
}

std::unique_ptr<pullkit::Transfers> MemoryRelease::transfers(
    const std::string& agent, std::shared_ptr<pullkit::Sources> sources) {
  return std::make_unique<MemoryTransfers>(*this, agent, std::move(sources));
}

}  // namespace testsupport
