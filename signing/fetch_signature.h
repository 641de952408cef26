// The signature file of a file on the update server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace signing {

// The longest signature file read; a longer one is cut there (and is then malformed).
inline constexpr std::size_t MAX_SIGNATURE_FILE = 4096;

// Fetches `fileUrl` followed by ".sig" with the agent `agent` and returns its text, at most
// MAX_SIGNATURE_FILE bytes of it; none when the answer that ends the redirect chain is no
// success (a missing signature).
// Throws pullkit::FetchError when the fetch fails.
std::optional<std::string> fetchSignature(const std::string& fileUrl, const std::string& agent);

}  // namespace signing
