// Release signatures: Ed25519 keys and signatures, carried as base64 text. OpenSSL stays inside
// signing.cpp; nothing it returns leaves this module as a raw code.
//
// A release signature is a plain Ed25519 signature over the published file's name and bytes:
// "brannix signed file: NAME\n" followed by the file's exact bytes, NAME being the name the file
// is published under (version.dat, servers.dat). The name binds each signature to its file, so
// that the signature of one file is never taken for another's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/key_rule.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace signing {

inline constexpr std::size_t SIGNATURE_SIZE = 64;

// Why a signature was refused.
enum class SignatureProblem {
  Missing,    // there is no signature
  Malformed,  // not base64 of exactly SIGNATURE_SIZE bytes on one line
  Wrong,      // well-formed, but no key of the list verifies it over the file's name and bytes
};

class SignatureError : public SigningError {
 public:
  SignatureError(SignatureProblem problem, const std::string& what)
      : SigningError(what), m_problem(problem) {}
  SignatureProblem problem() const noexcept { return m_problem; }

 private:
  SignatureProblem m_problem;
};

// Standard base64 (RFC 4648, with "=" padding, no line breaks). decodeBase64 is in key_rule.h.
std::string encodeBase64(std::string_view bytes);

// The bytes a release signature covers for the file published as `name` with the content
// `bytes`: "brannix signed file: NAME\n" followed by `bytes`.
// Throws SigningError when `name` is empty or holds a line feed (it would not end where the
// message says).
std::string signedMessage(std::string_view name, std::string_view bytes);

struct FreeKey {
  void operator()(evp_pkey_st* key) const noexcept;
};

// An Ed25519 public key. Movable, not copyable.
class PublicKey {
 public:
  // Throws SigningError when publicKeyProblem refuses `raw` or OpenSSL takes it for no key.
  static PublicKey fromRaw(std::string_view raw);
  // From base64 of the raw bytes. Throws SigningError naming the text, as publicKeyBytes does.
  static PublicKey fromBase64(std::string_view text);

  // Whether `signature` (SIGNATURE_SIZE raw bytes) is this key's signature over `message`.
  bool verifies(std::string_view message, std::string_view signature) const;
  // Base64 of the raw bytes: the form BRANNIX_RELEASE_KEY takes.
  std::string base64() const;

 private:
  explicit PublicKey(std::unique_ptr<evp_pkey_st, FreeKey> key) : m_key(std::move(key)) {}
  std::unique_ptr<evp_pkey_st, FreeKey> m_key;
};

// The keys of a list such as BRANNIX_RELEASE_KEY, as keyListBytes reads it.
// Throws SigningError naming the first item that is not a key (an empty item included).
std::vector<PublicKey> parseKeyList(std::string_view text);

// Checks a signature file's text against the file published as `name` with the content `bytes`
// (the signature is over signedMessage(name, bytes)): base64 of SIGNATURE_SIZE bytes on one
// line, white space at both ends allowed. Returns the position in `keys` of the first key that
// verifies it.
// Throws SignatureError: Missing when `signatureText` is absent, Malformed (an empty text too),
// or Wrong (also when `keys` is empty, and for a signature of another file); SigningError as
// signedMessage does.
std::size_t verifySignature(std::string_view name, std::string_view bytes,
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
  // The SIGNATURE_SIZE-byte signature of the file published as `name` with the content
  // `bytes`, over signedMessage(name, bytes). Throws SigningError.
  std::string signFile(std::string_view name, std::string_view bytes) const;

 private:
  explicit PrivateKey(std::unique_ptr<evp_pkey_st, FreeKey> key) : m_key(std::move(key)) {}
  std::unique_ptr<evp_pkey_st, FreeKey> m_key;
};

// The text of a signature file: base64 of `signature` and a line feed.
std::string signatureFileText(std::string_view signature);

}  // namespace signing
