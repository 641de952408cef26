// A release held in memory, served through the transfers' interface (pullkit::Transfers) without
// a socket: the files of its addresses with their answers, faults and delays, and a record of what
// was asked. The pass's suites run against it; the transport's own tests keep a loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pullkit/sources.h"
#include "pullkit/transfers.h"

namespace testsupport {

// One answer to a request for an address.
struct MemoryAnswer {
  long status = 200;
  std::string body;
  std::string type = "application/octet-stream";  // its "Content-Type"
  std::optional<std::int64_t> modified = {};      // its "Last-Modified", in seconds since the epoch
  // With a 3xx status: the address the redirect points at.
  std::string location = {};
  // A request with a range ("from" above 0) gets 206 and the body from that offset on, or 416
  // ("Content-Range: bytes */SIZE") when the offset is past it; otherwise the range is ignored.
  bool ranges = false;
  // A request with a range gets 416 and "Content-Range: bytes */N" with this N.
  std::optional<std::size_t> refuseRangesAs = {};
  // The connection is lost after this many bytes of the body (from the range's start), or at its
  // end when it is shorter: the transfers continue it as the session does (a range from where it
  // stopped, at most pullkit::Session::RESUMES times, each try adding bytes), or it fails.
  std::optional<std::size_t> cutAfter = {};
  // The body is sent this many times; 0: once.
  std::size_t repeat = 0;
  // The answer announces no length (it is sent chunked): a bound on the body is found crossed
  // only as the body comes. Otherwise a length past the bound fails the transfer before begin().
  bool chunked = false;
  // The request fails before any answer, as a refused connection does: it is sent again after
  // the bounds' retry pause, as often as their tries allow.
  bool refused = false;
  // How long the answer takes to begin (a deadline of the request's bounds ends the wait).
  std::chrono::milliseconds delay = {};
  // The body comes in ten pieces, this long apart.
  std::chrono::milliseconds pace = {};
};

// A request as the release saw it.
struct MemoryRequest {
  std::string url;         // as sent: the "." and ".." segments of its path resolved
  std::uint64_t from = 0;  // the offset of its range; 0 without one
  std::string agent;       // the "User-Agent" its transfers were made with
  std::chrono::steady_clock::time_point at = {};
};

// The release: the n-th request for an address (since its answers were last set) gets the n-th
// answer given for it, the last one repeating; an address without answers gets 404. An address
// asked for is read with the "." and ".." segments of its path resolved (as the transport sends
// it) and its %XX escapes decoded (as a server reads it). Every call may come from
// any thread.
class MemoryRelease {
 public:
  MemoryRelease() = default;
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Sets the answers of `url`, its count of requests starting again.
  void serve(const std::string& url, std::vector<MemoryAnswer> answers);
  // Every request so far, in the order asked.
  std::vector<MemoryRequest> requests() const;
  // The requests for `url` so far.
  std::vector<MemoryRequest> requestsFor(const std::string& url) const;

  // Transfers that fetch from this release, which must outlive them: every request made with
  // `agent`; addresses under `sources` may be served by any of them as pullkit::Session serves
  // them (the first in Sources::plan() first, the next after a failure another source may mend,
  // a 5xx, a 404 or an unfit answer).
  std::unique_ptr<pullkit::Transfers> transfers(
      const std::string& agent, std::shared_ptr<pullkit::Sources> sources = nullptr);

  // The answer to the next request for `url` from `agent` (and records the request).
  MemoryAnswer answer(const std::string& url, std::uint64_t from, const std::string& agent);

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<MemoryAnswer>> m_answers;
  std::map<std::string, std::size_t> m_count;
  std::vector<MemoryRequest> m_requests;
};

}  // namespace testsupport
