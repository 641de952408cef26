#include "tests/support/test_keys.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace testsupport {

namespace {

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

void TestKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

TestKey::TestKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!m_key) throw std::runtime_error("cannot make an Ed25519 test key");
}
TestKey::~TestKey() = default;
TestKey::TestKey(TestKey&&) noexcept = default;
TestKey& TestKey::operator=(TestKey&&) noexcept = default;

std::string TestKey::publicBase64() const {
  std::array<unsigned char, 32> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(m_key.get(), raw.data(), &size) != 1) {
    throw std::runtime_error("cannot read a test key");
  }
  return base64Of(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
}

std::string TestKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytesOf(message), message.size()) != 1) {
    throw std::runtime_error("cannot sign with a test key");
  }
  signature.resize(size);
  return signature;
}

std::string TestKey::signatureFile(std::string_view message) const {
  return base64Of(sign(message)) + "\n";
}

std::string base64Of(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytesOf(bytes),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

std::string referenceDigest(const char* algorithm, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t size = 0;
  if (EVP_Q_digest(nullptr, algorithm, nullptr, bytes.data(), bytes.size(), digest.data(), &size) !=
      1) {
    throw std::runtime_error("EVP_Q_digest failed");
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace testsupport
