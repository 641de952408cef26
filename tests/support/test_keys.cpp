/*
 * Makes Ed25519 keys and signatures for tests, along with keys a verifier should turn down and
 * signatures forged for some of them. A TestKey signs a message built from a fixed label, the
 * file's name and its bytes, and hands out key and signature as base64. The refused keys are
 * written in hexadecimal and turned into the same base64 form once, on first use.
 * forgeWithSmallOrderKey() takes a key in that form and builds the same message as
 * TestKey::sign(), so the two must change together. OpenSSL does the cryptography throughout, and
 * a failure in it is thrown as an exception.
 */
#include "tests/support/test_keys.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <utility>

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
  // In: the room in `raw`; out: the bytes written. The 32 bytes of a key become 44 characters of
  // base64.
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(m_key.get(), raw.data(), &size) != 1) {
    throw std::runtime_error("cannot read a test key");
  }
  return base64Of(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
}

std::string TestKey::signRaw(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // No digest is named, because Ed25519 hashes the message itself. It also needs the message
  // whole, hence the single EVP_DigestSign call instead of updates.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytesOf(message), message.size()) != 1) {
    throw std::runtime_error("cannot sign with a test key");
  }
  signature.resize(size);
  return signature;
}

std::string TestKey::sign(std::string_view name, std::string_view bytes) const {
  // The name is part of what is signed, so a signature made for one file name does not verify for
  // another, even with equal bytes.
  return signRaw("brannix signed file: " + std::string(name) + "\n" + std::string(bytes));
}

std::string TestKey::signatureFile(std::string_view name, std::string_view bytes) const {
  return base64Of(sign(name, bytes)) + "\n";
}

std::string base64Of(std::string_view bytes) {
  // Each 3 bytes begun give 4 characters, and EVP_EncodeBlock adds a zero byte that its result
  // does not count. For 32 bytes that is room for 45, cut to 44 below.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytesOf(bytes),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

std::string bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::size_t used = 0;
    const std::string pair(hex.substr(i, 2));
    const unsigned long value = std::stoul(pair, &used, 16);
    // stoul stops at the first character that is no digit: "0g" uses one character and is refused
    // here. A pair with no digit at all makes stoul throw by itself.
    if (used != 2) throw std::invalid_argument("not hexadecimal: " + pair);
    bytes += static_cast<char>(value);
  }
  return bytes;
}

const std::vector<RefusedKey>& refusedKeys() {
  // y little-endian with the sign of x in the top bit. The first eight are the small-order
  // points, checked apart from the code under test: each decodes to a point P of the curve,
  // canonically, with 8P the identity, and they are distinct.
  static const std::vector<RefusedKey> keys = [] {
    // The order matters: the first eight rows are marked as small-order keys below. A row added
    // among them must change the 8 there as well.
    const std::pair<const char*, const char*> table[] = {
        {"identity (y=1)", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"order 2 (y=p-1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"order 4 (y=0, zero bytes)",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"order 4 (y=0, x odd)",
         "0000000000000000000000000000000000000000000000000000000000000080"},
        {"order 8 (x even)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
        {"order 8 (x odd)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
        {"order 8 (other y, x even)",
         "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
        {"order 8 (other y, x odd)",
         "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
        {"y=p (0 again)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y=p+1 (the identity again)",
         "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y=2^255-1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y=2^255-1, sign bit set",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"y=1, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
        {"y=p-1, sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    };
    std::vector<RefusedKey> made;
    for (const auto& [label, hex] : table) {
      // The size is read before the row is added, so it is the row's index: 0 to 7 give true, the
      // rest false.
      made.push_back({label, base64Of(bytesOfHex(hex)), made.size() < 8});
    }
    return made;
  }();
  return keys;
}

// A signature (R, S) holds when S times the base point equals R plus h times the key. With R the
// identity and S zero, it holds as soon as h times the key is the identity. The hash h changes
// with the message, so a counter in the bytes is varied until h is a multiple of the key's order;
// for order 8 about one message in eight will do.
Forgery forgeWithSmallOrderKey(const std::string& key, std::string_view name,
                               std::string_view prefix) {
  // EVP_DecodeBlock counts the padding as a zero byte: 44 characters give 33 bytes.
  std::string raw(33, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), bytesOf(key),
                                      static_cast<int>(key.size()));
  // Both tests are needed: 44 characters always stand for 33 decoded bytes, and the resize then
  // drops the one that comes from the padding.
  if (key.size() != 44 || decoded != 33) throw std::runtime_error("not a 32-byte key: " + key);
  raw.resize(32);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), 32), &EVP_PKEY_free);
  // The first 32 bytes are R, in the encoding the table above lists for the identity; the other 32
  // are S.
  const std::string signature = bytesOfHex("01" + std::string(62, '0')) + std::string(32, '\0');
  for (int counter = 0; counter < 1000; ++counter) {
    const std::string bytes = std::string(prefix) + std::to_string(counter) + "\n";
    const std::string message = "brannix signed file: " + std::string(name) + "\n" + bytes;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // If OpenSSL does not take the key, publicKey is null, no attempt succeeds and the loop ends
    // in the exception below.
    if (publicKey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
        EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                         message.size()) == 1) {
      // The bytes come back with their signature, in the form signatureFile() gives: base64 and a
      // line end.
      return {bytes, base64Of(signature) + "\n"};
    }
  }
  throw std::runtime_error("no forgery with " + key);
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
    // High half first: the byte 0xaf becomes "af", and 0x05 keeps its leading zero as "05".
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace testsupport
