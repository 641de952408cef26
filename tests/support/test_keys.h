// Ed25519 release keys made afresh for each test, signing through OpenSSL directly, and digests
// computed in one call: a reference that shares no code with the launcher's own signing and
// digest modules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace testsupport {

class TestKey {
 public:
  TestKey();  // a fresh key; throws std::runtime_error when OpenSSL cannot make one
  ~TestKey();
  TestKey(TestKey&&) noexcept;
  TestKey& operator=(TestKey&&) noexcept;

  // Base64 of the 32 raw bytes: a value for the release key setting.
  std::string publicBase64() const;
  // The 64 raw bytes of the signature over exactly `message`.
  std::string signRaw(std::string_view message) const;
  // The 64 raw bytes of a release signature of the file published as `name`: over
  // "brannix signed file: NAME\n" followed by `bytes`.
  std::string sign(std::string_view name, std::string_view bytes) const;
  // The text of the signature file of the file published as `name`: base64 of sign(name, bytes)
  // and a line feed.
  std::string signatureFile(std::string_view name, std::string_view bytes) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  std::unique_ptr<evp_pkey_st, Free> m_key;
};

// Standard base64 with padding, through OpenSSL.
std::string base64Of(std::string_view bytes);
// The bytes of lower-case or upper-case hexadecimal digits; throws std::invalid_argument for
// anything else.
std::string bytesOfHex(std::string_view hex);

// A public key text that every reader of release keys must refuse.
struct RefusedKey {
  const char* label;
  std::string base64;
  bool smallOrder;  // a point of small order in its canonical encoding; else non-canonical
};
// The eight points of small order in their canonical encodings, and non-canonical encodings
// (y not below 2^255 - 19; x = 0 with the sign bit set).
const std::vector<RefusedKey>& refusedKeys();

// A forger's work against a public key of small order (base64 `key`): bytes that begin with
// `prefix` and the text of a signature file, made without any private key, that OpenSSL verifies
// with `key` as the release signature of the file published as `name`. The signature is R the
// identity and S = 0; a counter appended to `prefix` is tried until OpenSSL takes it.
// Throws std::runtime_error when no counter up to 1000 serves (the key is not of small order).
struct Forgery {
  std::string bytes;
  std::string signatureFile;
};
Forgery forgeWithSmallOrderKey(const std::string& key, std::string_view name,
                               std::string_view prefix);
// The lower-case hexadecimal digest of `bytes` with OpenSSL's `algorithm` ("MD5", "SHA256"),
// computed in one call, independent of the code under test's piecewise digests.
std::string referenceDigest(const char* algorithm, std::string_view bytes);
// Lower-case hexadecimal SHA-256 of `bytes`, in one call.
inline std::string sha256Of(std::string_view bytes) { return referenceDigest("SHA256", bytes); }
// Lower-case hexadecimal MD5 of `bytes`, in one call.
inline std::string md5Of(std::string_view bytes) { return referenceDigest("MD5", bytes); }

// The manifest line of a file named `name` holding `bytes`, with the size and SHA-256 that a
// signed release lists.
inline std::string fileLine(const std::string& name, const std::string& bytes) {
  return name + "," + md5Of(bytes) + ",size=" + std::to_string(bytes.size()) +
         ",sha256=" + sha256Of(bytes) + "\n";
}

}  // namespace testsupport
