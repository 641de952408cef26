// One-call fetches over a session of their own: the HTTP road of fetch() and pullKit(). Internal
// to pullkit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pullkit/pullkit.h"

namespace pullkit {

// The headers of a conditional request: "If-None-Match" with `etag` and "If-Modified-Since" with
// `lastmodified`, each only when present and not empty.
std::vector<std::string> conditionalHeaders(const std::optional<std::string>& etag,
                                            const std::optional<std::string>& lastmodified);

// An HTTP answer as a stream over a session transfer of its own, sent with the agent `agent` and
// `headers`; returns once the head of the answer the redirect chain ends in has arrived. What it
// buffers ahead of its reader is bounded: past that, the sender is held until the reader takes
// more. Throws FetchError when the transfer fails before then; a later read throws the failure
// that ended it, and so does every read after that one.
std::unique_ptr<SourceStream> openAnswer(const std::string& url, const std::string& agent,
                                         const Bounds& bounds, std::vector<std::string> headers);

}  // namespace pullkit
