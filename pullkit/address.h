// Checks of the addresses pullkit requests and of those redirects name. Internal to pullkit.
#pragma once

#include <string>
#include <string_view>

namespace pullkit::http {

// Checks that an http or https address names a host the client can use. Throws FetchError
// (BadAddress).
void checkAddress(const std::string& url);

// The absolute address that a "Location" header's value `named` leads to from `base`, the
// address its answer came from. Throws FetchError (RedirectScheme, naming `base`) when it names
// nothing that can be followed: empty, unparsable, no "//" or no host in its own text, or a scheme
// other than http or https.
std::string redirectTarget(const std::string& base, const std::string& named);

// A hostile text made fit for a message: quoted, cut short, control characters replaced.
std::string quoted(std::string_view text);

}  // namespace pullkit::http
