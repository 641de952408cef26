// Release signatures: Ed25519 keys and signatures, carried as base64 text. OpenSSL stays inside
// signing.cpp; nothing it returns leaves this module as a raw code.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace signing {

inline constexpr std::size_t PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;

// A key that cannot be read or made, or a signature that cannot be made.
class SigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a signature was refused.
enum class SignatureProblem {
  Missing,    // there is no signature
  Malformed,  // not base64 of exactly SIGNATURE_SIZE bytes on one line
  Wrong,      // well-formed, but no key of the list verifies it over the bytes
};

class SignatureError : public SigningError {
 public:
  SignatureError(SignatureProblem problem, const std::string& what)
      : SigningError(what), m_problem(problem) {}
  SignatureProblem problem() const noexcept { return m_problem; }

 private:
  SignatureProblem m_problem;
};

// Standard base64 (RFC 4648, with "=" padding, no line breaks).
std::string encodeBase64(std::string_view bytes);
// The bytes of a canonical base64 text: only the alphabet, a length that is a multiple of 4,
// "=" padding only at the end and unused bits zero. None for anything else, white space
// included.
std::optional<std::string> decodeBase64(std::string_view text);

struct FreeKey {
  void operator()(evp_pkey_st* key) const noexcept;
};

// An Ed25519 public key. Movable, not copyable.
class PublicKey {
 public:
  // Throws SigningError unless `raw` is PUBLIC_KEY_SIZE bytes that OpenSSL takes as a key.
  static PublicKey fromRaw(std::string_view raw);
  // From base64 of the raw bytes. Throws SigningError naming the text.
  static PublicKey fromBase64(std::string_view text);

  // Whether `signature` (SIGNATURE_SIZE raw bytes) is this key's signature over `message`.
  bool verifies(std::string_view message, std::string_view signature) const;
  // Base64 of the raw bytes: the form BRANNIX_RELEASE_KEY takes.
  std::string base64() const;

 private:
  explicit PublicKey(std::unique_ptr<evp_pkey_st, FreeKey> key) : m_key(std::move(key)) {}
  std::unique_ptr<evp_pkey_st, FreeKey> m_key;
};

// The keys of a list such as BRANNIX_RELEASE_KEY: base64 public keys separated by commas, blanks
// around each allowed. An empty or blank text gives no keys.
// Throws SigningError naming the first item that is not a key (an empty item included).
std::vector<PublicKey> parseKeyList(std::string_view text);

// Checks a signature file's text against `message`: base64 of SIGNATURE_SIZE bytes on one line,
// white space at both ends allowed. Returns the position in `keys` of the first key that
// verifies it.
// Throws SignatureError: Missing when `signatureText` is absent, Malformed (an empty text too),
// or Wrong (also when `keys` is empty).
std::size_t verifySignature(std::string_view message,
                            const std::optional<std::string>& signatureText,
                            const std::vector<PublicKey>& keys);

// An Ed25519 private key, for the operator's tools. Movable, not copyable.
class PrivateKey {
 public:
  // A fresh key from the system's random source. Throws SigningError.
  static PrivateKey generate();
  // From a PEM text (PKCS#8 "PRIVATE KEY", as `openssl genpkey -algorithm ed25519` writes it).
  // Throws SigningError when it holds no key, or a key of another kind.
  static PrivateKey fromPem(std::string_view pem);

  // Unencrypted PKCS#8 PEM text. Throws SigningError.
  std::string pem() const;
  PublicKey publicKey() const;
  // The SIGNATURE_SIZE-byte signature over `message`. Throws SigningError.
  std::string sign(std::string_view message) const;

 private:
  explicit PrivateKey(std::unique_ptr<evp_pkey_st, FreeKey> key) : m_key(std::move(key)) {}
  std::unique_ptr<evp_pkey_st, FreeKey> m_key;
};

// The text of a signature file: base64 of `signature` and a line feed.
std::string signatureFileText(std::string_view signature);

}  // namespace signing
