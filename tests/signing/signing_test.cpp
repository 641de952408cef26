// Base64, release key lists and the keys they refuse, signature checks and the tools' private
// keys, against OpenSSL used directly as the reference.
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
using testsupport::bytesOfHex;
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

TEST(KeyList, RefusesSmallOrderPointsAndNonCanonicalEncodings) {
  const std::string good = TestKey().publicBase64();
  for (const testsupport::RefusedKey& refused : testsupport::refusedKeys()) {
    SCOPED_TRACE(refused.label);
    const std::string why = refused.smallOrder ? "small order" : "no canonical point encoding";
    for (const auto& [list, item] : {std::pair(refused.base64, "release key 1: "),
                                     std::pair(good + ", " + refused.base64, "release key 2: ")}) {
      try {
        signing::parseKeyList(list);
        ADD_FAILURE() << "taken: " << list;
      } catch (const signing::SigningError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(item + ("\"" + refused.base64 + "\"")), std::string::npos) << what;
        EXPECT_NE(what.find(why), std::string::npos) << what;
      }
    }
    EXPECT_THROW(signing::PublicKey::fromBase64(refused.base64), signing::SigningError);
    EXPECT_THROW(signing::PublicKey::fromRaw(*signing::decodeBase64(refused.base64)),
                 signing::SigningError);
  }
}

TEST(KeyList, TakesEncodingsNextToTheRefusedOnes) {
  for (const char* hex : {
           "0200000000000000000000000000000000000000000000000000000000000000",  // y=2
           "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y=p-2
           "ecfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe7f",  // y=p-1-2^240
           "0000000000000000000000000000000000000000000000000000000000000100",  // y=2^248
       }) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(signing::publicKeyProblem(bytesOfHex(hex)), std::nullopt);
  }
}

// Why the small-order keys are refused: with one, OpenSSL takes a signature made without any
// private key (R the identity, S = 0) for about one file in eight, so a forger tries releases
// until one passes. The key list refuses every such key.
TEST(KeyList, SmallOrderKeysWouldLetAnyoneForgeASignature) {
  for (const testsupport::RefusedKey& refused : testsupport::refusedKeys()) {
    if (!refused.smallOrder) continue;
    SCOPED_TRACE(refused.label);
    EXPECT_NO_THROW(
        testsupport::forgeWithSmallOrderKey(refused.base64, "version.dat", "#brannix serial="));
    EXPECT_THROW(signing::parseKeyList(refused.base64), signing::SigningError);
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
  const std::string name = "version.dat";
  const std::string bytes = "a,0123,size=1,sha256=ab\n#brannix serial=3\n";
  const std::vector<signing::PublicKey> keys =
      signing::parseKeyList(first.publicBase64() + "," + second.publicBase64());
  std::string flipped = first.sign(name, bytes);
  flipped[17] = static_cast<char>(flipped[17] ^ 0x04);
  const std::string good = first.signatureFile(name, bytes);

  const SignatureCase cases[] = {
      {"Good", good, std::nullopt, 0},
      {"SecondKeyOfTheList", second.signatureFile(name, bytes), std::nullopt, 1},
      {"CrLfAndBlanksAround", "  " + base64Of(first.sign(name, bytes)) + "\r\n", std::nullopt, 0},
      {"Missing", std::nullopt, SignatureProblem::Missing},
      {"Empty", "", SignatureProblem::Malformed},
      {"TruncatedText", good.substr(0, 60), SignatureProblem::Malformed},
      {"TruncatedSignature", base64Of(first.sign(name, bytes).substr(0, 63)),
       SignatureProblem::Malformed},
      {"LongerSignature", base64Of(first.sign(name, bytes) + "x"), SignatureProblem::Malformed},
      {"TwoLines", good.substr(0, 44) + "\n" + good.substr(44), SignatureProblem::Malformed},
      {"NotBase64", std::string(88, '!'), SignatureProblem::Malformed},
      {"Huge", std::string(1 << 20, 'A'), SignatureProblem::Malformed},
      {"WrongKey", stranger.signatureFile(name, bytes), SignatureProblem::Wrong},
      {"BitFlipped", base64Of(flipped), SignatureProblem::Wrong},
      {"OverOtherBytes", first.signatureFile(name, bytes + " "), SignatureProblem::Wrong},
      {"OverTheBytesAlone", base64Of(first.signRaw(bytes)), SignatureProblem::Wrong},
      {"OverAnotherName", first.signatureFile("version.dat.old", bytes), SignatureProblem::Wrong},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      EXPECT_EQ(signing::verifySignature(name, bytes, c.signature, keys), c.key);
      EXPECT_FALSE(c.problem) << "taken";
    } catch (const SignatureError& error) {
      ASSERT_TRUE(c.problem) << error.what();
      EXPECT_EQ(error.problem(), *c.problem) << error.what();
    }
  }
}

// The manifest and its signature served as the server list, and the reverse: each signature is
// good for its own file only.
TEST(VerifySignature, SignatureOfOneFileIsRefusedForAnother) {
  const TestKey key;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(key.publicBase64());
  const std::string manifest = "#brannix serial=3\na,0123,size=1,sha256=ab\n";
  const std::string list = "0,Corvin Hollow,127.0.0.1,0,0,1\n";
  const struct {
    const char* signedAs;
    const char* offeredAs;
    std::string bytes;
  } cases[] = {
      {"version.dat", "servers.dat", manifest},
      {"servers.dat", "version.dat", list},
      {"servers.dat", "version.dat", manifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signedAs) + " as " + c.offeredAs);
    const std::string signature = key.signatureFile(c.signedAs, c.bytes);
    EXPECT_EQ(signing::verifySignature(c.signedAs, c.bytes, signature, keys), 0u);
    try {
      signing::verifySignature(c.offeredAs, c.bytes, signature, keys);
      ADD_FAILURE() << "taken";
    } catch (const SignatureError& error) {
      EXPECT_EQ(error.problem(), SignatureProblem::Wrong) << error.what();
    }
  }
}

TEST(VerifySignature, NoKeysVerifyNothing) {
  const TestKey key;
  try {
    signing::verifySignature("x", "x", key.signatureFile("x", "x"), {});
    ADD_FAILURE() << "taken";
  } catch (const SignatureError& error) {
    EXPECT_EQ(error.problem(), SignatureProblem::Wrong);
  }
}

TEST(SignedMessage, IsTheTaggedNameLineAndTheBytes) {
  EXPECT_EQ(signing::signedMessage("servers.dat", "0,a\n\0"s),
            "brannix signed file: servers.dat\n0,a\n\0"s);
  EXPECT_EQ(signing::signedMessage("a b.map", ""), "brannix signed file: a b.map\n");
  const signing::PrivateKey key = signing::PrivateKey::generate();
  const TestKey testKey;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(testKey.publicBase64());
  // A name with a line feed would make one message stand for two files.
  for (const std::string& name : {""s, "version.dat\n"s, "a\nb"s}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(signing::signedMessage(name, "x"), signing::SigningError);
    EXPECT_THROW(key.signFile(name, "x"), signing::SigningError);
    EXPECT_THROW(signing::verifySignature(name, "x", testKey.signatureFile("a", "x"), keys),
                 signing::SigningError);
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
  const std::string bytes = "the exact bytes\r\n\0of a file"s;
  const std::string message = "brannix signed file: servers.dat\n" + bytes;
  const std::string raw = *signing::decodeBase64(key.publicKey().base64());

  const std::string signature = key.signFile("servers.dat", bytes);
  EXPECT_TRUE(referenceVerifies(raw, message, signature));
  EXPECT_FALSE(referenceVerifies(raw, message + "!", signature));
  EXPECT_FALSE(referenceVerifies(raw, bytes, signature));
  EXPECT_EQ(signing::signatureFileText(signature), base64Of(signature) + "\n");

  const std::string pem = key.pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  const signing::PrivateKey again = signing::PrivateKey::fromPem(pem);
  EXPECT_EQ(again.publicKey().base64(), key.publicKey().base64());
  EXPECT_TRUE(referenceVerifies(raw, message, again.signFile("servers.dat", bytes)));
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
