// Ed25519 release keys made afresh for each test, signing through OpenSSL directly: a reference
// that shares no code with the launcher's own signing module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
  // The 64 raw bytes of the signature over `message`.
  std::string sign(std::string_view message) const;
  // The text of a signature file for `message`: base64 of the signature and a line feed.
  std::string signatureFile(std::string_view message) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  std::unique_ptr<evp_pkey_st, Free> m_key;
};

// Standard base64 with padding, through OpenSSL.
std::string base64Of(std::string_view bytes);
// The lower-case hexadecimal digest of `bytes` with OpenSSL's `algorithm` ("MD5", "SHA256"),
// computed in one call, independent of the code under test's piecewise digests.
std::string referenceDigest(const char* algorithm, std::string_view bytes);
// Lower-case hexadecimal SHA-256 of `bytes`, in one call.
inline std::string sha256Of(std::string_view bytes) { return referenceDigest("SHA256", bytes); }

}  // namespace testsupport
