// Which texts are release public keys: canonical base64 of 32 bytes that encode an Ed25519 point
// of large order, canonically. Plain C++ without OpenSSL (and of this project's code only the
// header text/text.h), so that the build checks BRANNIX_RELEASE_KEY at configure time with this
// very code (signing/release_keys.cmake).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

inline constexpr std::size_t PUBLIC_KEY_SIZE = 32;

// A key that cannot be read or made, or a signature that cannot be made.
class SigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a canonical base64 text (RFC 4648, "=" padding): only the alphabet, a length
// that is a multiple of 4, "=" padding only at the end and unused bits zero. None for anything
// else, white space included.
std::optional<std::string> decodeBase64(std::string_view text);

// Why the bytes `raw` are not taken as an Ed25519 public key, or none when they are. Refused:
// a size other than PUBLIC_KEY_SIZE; a non-canonical encoding (y not below 2^255 - 19, or
// x = 0 with the sign bit set); and the eight points of small order, with which a signature
// is forged without any private key (OpenSSL verifies against them).
// Points that are not on the curve are left to the signature check, which fails on them.
std::optional<std::string> publicKeyProblem(std::string_view raw);

// The raw bytes of the public key whose base64 text is `text`.
// Throws SigningError naming the text when it is not canonical base64 of PUBLIC_KEY_SIZE bytes
// or publicKeyProblem refuses the bytes.
std::string publicKeyBytes(std::string_view text);

// The raw bytes of every key of a list such as BRANNIX_RELEASE_KEY, in order: base64 public
// keys separated by commas, blanks around each allowed. An empty or blank text gives no keys.
// Throws SigningError "release key N: ..." for the first item that publicKeyBytes refuses (an
// empty item included).
std::vector<std::string> keyListBytes(std::string_view text);

}  // namespace signing
