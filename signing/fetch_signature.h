// The signature file of a file on the update server.
#pragma once

#include <optional>
#include <string>

#include "pullkit/pullkit.h"

namespace signing {

// Fetches `fileUrl` followed by ".sig" with the agent `agent` within `bounds` and returns its
// text, at most bounds.maxBytes bytes of it (a longer file is cut there, and is then malformed);
// none when the answer that ends the redirect chain is no success (a missing signature). The
// fetch is one transfer of a session of its own (pullkit::Session), which ends once those bytes
// are in. Throws pullkit::FetchError when the fetch fails.
std::optional<std::string> fetchSignature(const std::string& fileUrl, const std::string& agent,
                                          const pullkit::Bounds& bounds);

}  // namespace signing
