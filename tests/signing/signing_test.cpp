// Base64, release key lists, signature checks and the tools' private keys, against OpenSSL used
// directly as the reference.
#include "signing/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"

namespace {

using namespace std::string_literals;
using signing::SignatureError;
using signing::SignatureProblem;
using testsupport::base64Of;
using testsupport::TestKey;

// RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(signing::encodeBase64(bytes), text);
    EXPECT_EQ(signing::decodeBase64(text), bytes);
  }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  for (const char* text : {"Zg=", "Zg===", "Z===", "====", "Zm9v=", "Zh==", "Zm9=", " Zg==",
                           "Zg==\n", "Zm9v\nYmFy", "Zg==Zm9v", "Zm-v", "Zm_v", "Zm9v YmFy"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(signing::decodeBase64(text), std::nullopt);
  }
}

TEST(KeyList, TakesCommaSeparatedKeysInOrderWithBlanksAround) {
  const TestKey first, second;
  EXPECT_TRUE(signing::parseKeyList("").empty());
  EXPECT_TRUE(signing::parseKeyList(" \t\n").empty());

  const std::vector<signing::PublicKey> keys =
      signing::parseKeyList(" " + first.publicBase64() + " ,\t" + second.publicBase64() + "\n");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].base64(), first.publicBase64());
  EXPECT_EQ(keys[1].base64(), second.publicBase64());
}

TEST(KeyList, NamesTheItemThatIsNoKey) {
  const std::string key = TestKey().publicBase64();
  const struct {
    std::string list;
    const char* item;
  } cases[] = {
      {key + ",", "release key 2"},
      {"," + key, "release key 1"},
      {key + ";" + key, "release key 1"},
      {key + ",abc", "release key 2"},
      {base64Of(std::string(31, 'k')), "release key 1"},
      {base64Of(std::string(33, 'k')), "release key 1"},
      {key.substr(0, 42) + "B=", "release key 1"},  // stray bits in the last character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    try {
      signing::parseKeyList(c.list);
      ADD_FAILURE() << "taken";
    } catch (const signing::SigningError& error) {
      EXPECT_NE(std::string(error.what()).find(c.item), std::string::npos) << error.what();
    }
  }
}

struct SignatureCase {
  const char* label;
  std::optional<std::string> signature;
  std::optional<SignatureProblem> problem;  // none: taken
  std::size_t key = 0;                      // the key that verifies it, when taken
};

TEST(VerifySignature, TakesAGoodSignatureOfAnyListedKeyAndNothingElse) {
  const TestKey first, second, stranger;
  const std::string message = "a,0123,size=1,sha256=ab\n#brannix serial=3\n";
  const std::vector<signing::PublicKey> keys =
      signing::parseKeyList(first.publicBase64() + "," + second.publicBase64());
  std::string flipped = first.sign(message);
  flipped[17] = static_cast<char>(flipped[17] ^ 0x04);
  const std::string good = first.signatureFile(message);

  const SignatureCase cases[] = {
      {"Good", good, std::nullopt, 0},
      {"SecondKeyOfTheList", second.signatureFile(message), std::nullopt, 1},
      {"CrLfAndBlanksAround", "  " + base64Of(first.sign(message)) + "\r\n", std::nullopt, 0},
      {"Missing", std::nullopt, SignatureProblem::Missing},
      {"Empty", "", SignatureProblem::Malformed},
      {"TruncatedText", good.substr(0, 60), SignatureProblem::Malformed},
      {"TruncatedSignature", base64Of(first.sign(message).substr(0, 63)),
       SignatureProblem::Malformed},
      {"LongerSignature", base64Of(first.sign(message) + "x"), SignatureProblem::Malformed},
      {"TwoLines", good.substr(0, 44) + "\n" + good.substr(44), SignatureProblem::Malformed},
      {"NotBase64", std::string(88, '!'), SignatureProblem::Malformed},
      {"Huge", std::string(1 << 20, 'A'), SignatureProblem::Malformed},
      {"WrongKey", stranger.signatureFile(message), SignatureProblem::Wrong},
      {"BitFlipped", base64Of(flipped), SignatureProblem::Wrong},
      {"OverOtherBytes", first.signatureFile(message + " "), SignatureProblem::Wrong},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      EXPECT_EQ(signing::verifySignature(message, c.signature, keys), c.key);
      EXPECT_FALSE(c.problem) << "taken";
    } catch (const SignatureError& error) {
      ASSERT_TRUE(c.problem) << error.what();
      EXPECT_EQ(error.problem(), *c.problem) << error.what();
    }
  }
}

TEST(VerifySignature, NoKeysVerifyNothing) {
  const TestKey key;
  try {
    signing::verifySignature("x", key.signatureFile("x"), {});
    ADD_FAILURE() << "taken";
  } catch (const SignatureError& error) {
    EXPECT_EQ(error.problem(), SignatureProblem::Wrong);
  }
}

// Whether OpenSSL, used directly, verifies `signature` over `message` with the raw key.
bool referenceVerifies(const std::string& rawPublic, const std::string& message,
                       const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(rawPublic.data()),
                                  rawPublic.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TEST(PrivateKey, SignsWhatOpenSslVerifiesAndSurvivesItsPemText) {
  const signing::PrivateKey key = signing::PrivateKey::generate();
  const std::string message = "the exact bytes\r\n\0of a file"s;
  const std::string raw = *signing::decodeBase64(key.publicKey().base64());

  const std::string signature = key.sign(message);
  EXPECT_TRUE(referenceVerifies(raw, message, signature));
  EXPECT_FALSE(referenceVerifies(raw, message + "!", signature));
  EXPECT_EQ(signing::signatureFileText(signature), base64Of(signature) + "\n");

  const std::string pem = key.pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  const signing::PrivateKey again = signing::PrivateKey::fromPem(pem);
  EXPECT_EQ(again.publicKey().base64(), key.publicKey().base64());
  EXPECT_TRUE(referenceVerifies(raw, message, again.sign(message)));
}

TEST(PrivateKey, RefusesTextsThatHoldNoEd25519Key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(ec);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string ecPem(data, static_cast<std::size_t>(size));

  const std::string publicOnly =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n";
  for (const std::string& text : {ecPem, publicOnly, std::string("not a key"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(signing::PrivateKey::fromPem(text), signing::SigningError);
  }
}

}  // namespace
