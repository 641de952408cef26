/*
 * Makes and checks Ed25519 signatures with OpenSSL, and carries keys and signatures to and from
 * text. Signing and checking both build their input through signedMessage, so the two sides agree
 * byte for byte on what is covered. For a check, parseKeyList turns the list into PublicKey
 * objects, then verifySignature decodes the signature text and tries the keys in order. OpenSSL
 * objects sit in unique_ptrs, so a throw part way still frees them.
 */
#include "signing/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

#include "text/text.h"

namespace signing {

namespace {

// Part of the signed bytes: after a change of this text, signatures made before it are refused as
// Wrong.
constexpr std::string_view SIGNED_FILE_TAG = "brannix signed file: ";
// Longer signature texts are refused before they are decoded.
constexpr std::size_t MAX_SIGNATURE_TEXT = 1024;

struct FreeMdContext {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, FreeMdContext>;

struct FreeBio {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// OpenSSL's reason for the last failure, and its queue emptied.
std::string openSslReason() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error took the oldest entry; the rest is dropped, or a later failure would be reported
  // with a stale reason.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// Call it straight after the failing OpenSSL call: another call in between may change the queue
// that the reason is read from.
[[noreturn]] void fail(const std::string& what) {
  throw SigningError(what + ": " + openSslReason());
}

MdContext newContext() {
  MdContext context(EVP_MD_CTX_new());
  if (!context) fail("cannot make a digest context");
  return context;
}

std::string rawPublicKey(EVP_PKEY* key) {
  std::string raw(PUBLIC_KEY_SIZE, '\0');
  std::size_t size = raw.size();
  // `size` goes in as the buffer's capacity and comes back as the count written, hence the second
  // test. A private key works here too, which is how PrivateKey::publicKey gets its public half.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != PUBLIC_KEY_SIZE) {
    fail("cannot read the public key");
  }
  return raw;
}

}  // namespace

void FreeKey::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

std::string encodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock counts in int. With a 32-bit int the limit is 1610612733 bytes, whose
  // 2147483644 characters still fit.
  if (bytes.size() > INT_MAX / 4 * 3) throw SigningError("too many bytes for base64");
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock adds: 64 bytes need 4 * 22 + 1 = 89. The resize to the returned 88 then drops
  // the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytesOf(bytes),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

std::string signedMessage(std::string_view name, std::string_view bytes) {
  // With line feeds allowed, name "a\nb" with bytes "c" would give the same message as name "a"
  // with bytes "b\nc", and one signature would fit both.
  if (name.empty() || name.find('\n') != std::string_view::npos) {
    throw SigningError("cannot sign or check a file named \"" + std::string(name) +
                       "\": a signed name is not empty and holds no line feed");
  }
  std::string message;
  message.reserve(SIGNED_FILE_TAG.size() + name.size() + 1 + bytes.size());
  message.append(SIGNED_FILE_TAG).append(name).append(1, '\n').append(bytes);
  return message;
}

PublicKey PublicKey::fromRaw(std::string_view raw) {
  if (const std::optional<std::string> problem = publicKeyProblem(raw)) {
    throw SigningError(*problem);
  }
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), raw.size()));
  if (!key) fail("not an Ed25519 public key");
  return PublicKey(std::move(key));
}

PublicKey PublicKey::fromBase64(std::string_view text) { return fromRaw(publicKeyBytes(text)); }

bool PublicKey::verifies(std::string_view message, std::string_view signature) const {
  // A wrong length is an ordinary "no", not an error; an exception comes from here when no context
  // can be made.
  if (signature.size() != SIGNATURE_SIZE) return false;
  const MdContext context = newContext();
  // Ed25519 takes no digest and no streaming: the whole message in one call.
  const bool good =
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) == 1 &&
      EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                       message.size()) == 1;
  // A refused signature may leave entries in OpenSSL's queue, which openSslReason would later give
  // as the reason for an unrelated failure.
  ERR_clear_error();
  return good;
}

std::string PublicKey::base64() const { return encodeBase64(rawPublicKey(m_key.get())); }

std::vector<PublicKey> parseKeyList(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string& raw : keyListBytes(text)) keys.push_back(PublicKey::fromRaw(raw));
  return keys;
}

std::size_t verifySignature(std::string_view name, std::string_view bytes,
                            const std::optional<std::string>& signatureText,
                            const std::vector<PublicKey>& keys) {
  // Built before the signature is looked at, so a bad name throws SigningError even when the
  // signature is missing.
  const std::string message = signedMessage(name, bytes);
  if (!signatureText) throw SignatureError(SignatureProblem::Missing, "there is no signature");
  // Takes off the line feed that signatureFileText puts at the end.
  const std::string_view text = text::stripWhiteSpace(*signatureText);
  if (text.empty()) throw SignatureError(SignatureProblem::Malformed, "the signature is empty");
  // A proper signature is 88 characters, far below the limit. A longer text becomes nullopt and so
  // ends in the same error as one that does not decode.
  const std::optional<std::string> signature =
      text.size() <= MAX_SIGNATURE_TEXT ? decodeBase64(text) : std::nullopt;
  if (!signature) {
    throw SignatureError(SignatureProblem::Malformed, "the signature is not one line of base64");
  }
  if (signature->size() != SIGNATURE_SIZE) {
    throw SignatureError(SignatureProblem::Malformed,
                         "the signature has " + std::to_string(signature->size()) +
                             " bytes instead of " + std::to_string(SIGNATURE_SIZE));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].verifies(message, *signature)) return i;
  }
  throw SignatureError(SignatureProblem::Wrong, "the signature is not one of a release key");
}

PrivateKey PrivateKey::generate() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) fail("cannot make an Ed25519 key");
  return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::fromPem(std::string_view pem) {
  if (pem.size() > INT_MAX) throw SigningError("not a PEM private key");
  // The BIO reads the caller's bytes in place, so `pem` must stay valid until the key is parsed.
  // Its length is an int, hence the check above.
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("cannot read the key");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("not a PEM private key");
  // PEM_read_bio_PrivateKey accepts other kinds of key, such as RSA. OpenSSL has not failed here,
  // so the error is thrown without a reason from its queue.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw SigningError("the private key is not an Ed25519 key");
  }
  return PrivateKey(std::move(key));
}

std::string PrivateKey::pem() const {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    fail("cannot write the private key");
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before `bio` frees it on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) fail("cannot write the private key");
  return std::string(data, static_cast<std::size_t>(size));
}

// Goes through the raw bytes, so the result owns a separate OpenSSL key without the private half
// and passes the same checks as a key read from text.
PublicKey PrivateKey::publicKey() const { return PublicKey::fromRaw(rawPublicKey(m_key.get())); }

std::string PrivateKey::signFile(std::string_view name, std::string_view bytes) const {
  const std::string message = signedMessage(name, bytes);
  const MdContext context = newContext();
  std::string signature(SIGNATURE_SIZE, '\0');
  std::size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in
  // whole, as in PublicKey::verifies.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytesOf(message), message.size()) != 1 ||
      size != SIGNATURE_SIZE) {
    fail("cannot sign");
  }
  return signature;
}

std::string signatureFileText(std::string_view signature) { return encodeBase64(signature) + "\n"; }

}  // namespace signing
