// One-call fetches over the session: a body gathered whole (Session::fetch), or read as it
// arrives through a stream (pullKit's HTTP answers).
#include "pullkit/one_call.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "pullkit/session.h"

namespace pullkit {

namespace {

// What an answer stream buffers ahead of its reader before the sender is held.
constexpr std::size_t STREAM_BUFFER = std::size_t{1} << 20;

// The metadata fetch() gives for an HTTP answer with this head.
FetchResult resultOf(std::string data, const AnswerHead& head) {
  FetchResult result;
  result.data = std::move(data);
  result.etag = headerOf(head.headers, "ETag");
  result.lastmodified = headerOf(head.headers, "Last-Modified");
  result.url = head.url;
  result.status = head.status.value_or(200);
  return result;
}

// Gathers a transfer's body, and what was told of its answer.
class Gather final : public Receiver {
 public:
  bool begin(long /*finalCode*/, std::uint64_t from) override {
    m_body.resize(std::min<std::uint64_t>(from, m_body.size()));
    return true;
  }
  void head(const AnswerHead& head) override { m_head = head; }
  void servedBy(std::size_t source, bool fit) override {
    m_source = source;
    m_fit = fit;
  }
  void leftSource(std::size_t source, bool again) override { m_left.emplace_back(source, again); }
  bool write(std::string_view bytes) override {
    m_body.append(bytes);
    return true;
  }
  Fetched fetched() && {
    return {resultOf(std::move(m_body), m_head), m_head.code, m_source, m_fit, std::move(m_left)};
  }

 private:
  std::string m_body;
  AnswerHead m_head;
  std::optional<std::size_t> m_source;
  bool m_fit = true;
  std::vector<std::pair<std::size_t, bool>> m_left;
};

// An answer read as it arrives, over a session of its own.
class AnswerStream final : public SourceStream, private Receiver {
 public:
  AnswerStream(const std::string& url, const std::string& agent, const Bounds& bounds,
               std::vector<std::string> headers)
      : m_url(url),
        m_bounds(bounds),
        m_deadline(bounds.deadline ? std::optional(Clock::now() + *bounds.deadline) : std::nullopt),
        m_session(std::make_unique<Session>(agent)) {
    m_id = m_session->start(url, bounds, *this, 0, std::move(headers));
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_head || m_over; });
    if (m_head) return;
    lock.unlock();
    settle();
    throw FetchError(FetchFailure::MalformedAnswer, url, "the answer carried no status line");
  }

  std::size_t read(char* buffer, std::size_t size) override {
    if (!m_session) throw FetchError(FetchFailure::Read, m_url, "read after close");
    if (m_fault) throw *m_fault;
    if (m_bounds.stop.stop_requested()) {  // what waits in the buffer is not handed out any more
      m_session->cancel(m_id);
      m_fault = FetchError(FetchFailure::Stopped, m_head->url, {});
      throw *m_fault;
    }
    if (size == 0) return 0;
    std::unique_lock lock(m_mutex);
    if (!m_over) checkDeadline(lock);
    m_changed.wait(lock, [this] { return m_pos < m_body.size() || m_over; });
    if (m_pos == m_body.size()) {
      lock.unlock();
      settle();
      return 0;
    }
    const bool held = m_body.size() - m_pos >= STREAM_BUFFER;
    const std::size_t n = std::min(size, m_body.size() - m_pos);
    std::memcpy(buffer, m_body.data() + m_pos, n);
    m_pos += n;
    const bool drained = held && m_body.size() - m_pos < STREAM_BUFFER;
    lock.unlock();
    if (drained) m_session->drained(m_id);
    return n;
  }
  void close() override { m_session.reset(); }

  bool hasHeaders() const override { return true; }
  std::optional<std::string> header(const std::string& name) const override {
    return headerOf(m_head->headers, name);
  }
  std::optional<std::string> url() const override { return m_head->url; }
  std::optional<long> status() const override { return m_head->status; }
  std::optional<long> finalCode() const override { return m_head->code; }

 private:
  // The receiver's side, called on the session's thread.
  bool begin(long /*finalCode*/, std::uint64_t /*from*/) override { return true; }
  void head(const AnswerHead& head) override {
    std::lock_guard lock(m_mutex);
    if (m_head) return;  // set once: the reader's thread reads it unguarded once it is there
    m_head = head;
    m_changed.notify_all();
  }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(m_mutex);
    m_body.erase(0, m_pos);
    m_pos = 0;
    m_body.append(bytes);
    m_received += bytes.size();
    m_changed.notify_all();
    return true;
  }
  bool holding() const override {
    std::lock_guard lock(m_mutex);
    return m_body.size() - m_pos >= STREAM_BUFFER;
  }
  void ended() override {
    std::lock_guard lock(m_mutex);
    m_over = true;
    m_changed.notify_all();
  }

  // The session holds the sender while the reader takes its time, and does not count that time;
  // the call's deadline does, until the whole body has arrived. Past it, the transfer goes and
  // this read and every later one fail.
  void checkDeadline(std::unique_lock<std::mutex>& lock) {
    if (!m_deadline) return;
    Clock::time_point due = *m_deadline;
    const long rate = m_bounds.transport.minRate;
    if (m_bounds.deadlineGrows && rate > 0) {
      due += std::chrono::seconds(std::min<std::uint64_t>(
          m_received / static_cast<std::uint64_t>(rate), std::uint64_t{1} << 40));
    }
    if (Clock::now() < due) return;
    lock.unlock();
    m_session->cancel(m_id);
    m_fault = FetchError(FetchFailure::TimedOut, m_head->url,
                         "not done within " + std::to_string(m_bounds.deadline->count()) + " ms" +
                             (m_bounds.deadlineGrows ? " and one second for every " +
                                                           std::to_string(rate) + " bytes received"
                                                     : ""));
    throw *m_fault;
  }

  // Takes the outcome of the transfer that ended: throws its failure, now and at every later read.
  void settle() {
    if (m_settled) return;
    try {
      m_session->waitFor(m_id, {}, std::chrono::milliseconds(0));
    } catch (const FetchError& error) {
      m_fault = error;
      throw;
    }
    m_settled = true;
  }

  using Clock = std::chrono::steady_clock;
  const std::string m_url;
  const Bounds m_bounds;
  const std::optional<Clock::time_point> m_deadline;  // of the whole call
  std::uint64_t m_received = 0;                       // body bytes written in, guarded
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<AnswerHead> m_head;
  std::string m_body;  // received, read from m_pos on
  std::size_t m_pos = 0;
  bool m_over = false;  // the transfer ended
  bool m_settled = false;
  std::optional<FetchError> m_fault;
  Session::Id m_id = 0;
  std::unique_ptr<Session> m_session;  // last: its thread ends before what it calls goes
};

}  // namespace

std::vector<std::string> conditionalHeaders(const std::optional<std::string>& etag,
                                            const std::optional<std::string>& lastmodified) {
  std::vector<std::string> headers;
  if (etag && !etag->empty()) headers.push_back("If-None-Match: " + *etag);
  if (lastmodified && !lastmodified->empty()) {
    headers.push_back("If-Modified-Since: " + *lastmodified);
  }
  return headers;
}

std::unique_ptr<SourceStream> openAnswer(const std::string& url, const std::string& agent,
                                         const Bounds& bounds, std::vector<std::string> headers) {
  return std::make_unique<AnswerStream>(url, agent, bounds, std::move(headers));
}

Outcome<Fetched> Session::fetch(const std::string& url, Bounds bounds,
                                std::vector<std::string> headers) {
  // The memory bound goes down to the transfer, so a longer body stops as it arrives.
  const std::size_t memory = bounds.transport.maxFetchBytes;
  bounds.maxBytes = std::min(bounds.maxBytes.value_or(memory), memory);
  Gather gather;
  const Id id = start(url, bounds, gather, 0, std::move(headers));
  try {
    wait(id);
  } catch (const FetchError& fault) {
    return fault;
  }
  return std::move(gather).fetched();
}

}  // namespace pullkit
