// The public server list in signed mode: stored and listed only with a signature of a release
// key; otherwise the failed-list path, the stored copy untouched.
#include <mutex>
#include <optional>
#include <string>

#include "tests/registry/gui_support.h"
#include "tests/support/test_keys.h"

namespace registrytest {
namespace {

using testsupport::readFile;
using testsupport::TestKey;
using testsupport::writeFile;
using Rows = std::vector<std::string>;

const std::string LIST = "servers.dat";  // the name its signatures are made for
const std::string PUBLIC_LIST = "0,Ashen Vale,10.0.0.1,0,0,1\n0,Brightwater,10.0.0.2,5,6,7\n";
const std::string STORED_LIST = "0,Stored Earlier,10.0.0.9,0,0,1\n";
const std::string PRIVATE_LIST = "0,My Server,192.168.1.9,0,0,1\n";
const std::string MANIFEST_BYTES =
    "#brannix serial=5\ntalvori.bin,0123456789abcdef0123456789abcdef,size=1,sha256=" +
    std::string(64, 'a') + "\n";

class SignedList : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    settings.releaseKeys =
        signing::parseKeyList(first.publicBase64() + "," + second.publicBase64());
    writeFile("servers.dat", STORED_LIST);
    writeFile("customservers.ini", PRIVATE_LIST);
  }

  // Loads the list: the window's first load the first time, then a reload as Refresh does it.
  void load() {
    if (m_opened) {
      window().NewServers();
    } else {
      open();
      m_opened = true;
    }
  }

  TestKey first, second, stranger;

 private:
  bool m_opened = false;
};

TEST_F(SignedList, ListSignedByAnyReleaseKeyIsStoredAndListed) {
  for (const TestKey* key : {&first, &second}) {
    writeFile("servers.dat", STORED_LIST);
    serve(PUBLIC_LIST);
    serveSignature(key->signatureFile(LIST, PUBLIC_LIST));
    EXPECT_NO_DIALOG(load());
    EXPECT_EQ(rows(), (Rows{"Ashen Vale", "Brightwater", "My Server", "Other Server..."}));
    EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);
  }
  EXPECT_EQ(signatureRequests(), 2);
}

TEST_F(SignedList, ListWithoutAGoodSignatureTakesTheFailedListPathAndKeepsTheStoredCopy) {
  std::string flipped = first.sign(LIST, PUBLIC_LIST);
  flipped[3] = static_cast<char>(flipped[3] ^ 0x01);
  const struct {
    const char* label;
    std::string list;
    std::optional<std::string> signature;
    int status;
  } cases[] = {
      {"Missing", PUBLIC_LIST, std::nullopt, 200},
      {"Truncated", PUBLIC_LIST, first.signatureFile(LIST, PUBLIC_LIST).substr(0, 40), 200},
      {"WrongKey", PUBLIC_LIST, stranger.signatureFile(LIST, PUBLIC_LIST), 200},
      {"BitFlipped", PUBLIC_LIST, testsupport::base64Of(flipped), 200},
      {"ListChangedAfterSigning", PUBLIC_LIST + "0,Intruder,203.0.113.66,0,0,1\n",
       first.signatureFile(LIST, PUBLIC_LIST), 200},
      {"ErrorPage", "<h1>Not Found</h1>\n", first.signatureFile(LIST, PUBLIC_LIST), 404},
      // The manifest's signature offered as the list's: for its bytes, and for the list's.
      {"SignedManifestServedAsTheList", MANIFEST_BYTES,
       first.signatureFile("version.dat", MANIFEST_BYTES), 200},
      {"ListSignedAsTheManifest", PUBLIC_LIST, first.signatureFile("version.dat", PUBLIC_LIST),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve(c.list, c.status);
    serveSignature(c.signature);
    wxTEST_DIALOG(load(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
    EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "My Server", "Other Server..."}));
    EXPECT_EQ(readFile("servers.dat"), STORED_LIST);
  }
}

// With a mirror, a list the first source serves without a good signature is that source's
// failure: the mirror's signed list is stored and listed with no notice. Only when the mirror's
// is refused too does the window list the default entry, the stored copy untouched.
TEST_F(SignedList, ListRefusedOnTheFirstSourceIsTakenFromTheMirror) {
  const std::string mirrorList = "0,Coldharbour,10.0.0.3,0,0,1\n";
  std::string mirrorSignature;
  std::mutex mutex;
  testsupport::LoopbackServer mirror;
  mirror.server().Get("/downloads/servers.dat", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(mirrorList, "text/plain");
  });
  mirror.server().Get("/downloads/servers.dat.sig",
                      [&](const httplib::Request&, httplib::Response& r) {
                        std::lock_guard lock(mutex);
                        r.set_content(mirrorSignature, "text/plain");
                      });
  mirror.start();
  settings.mirrors = {mirror.url("/downloads/")};
  serve(PUBLIC_LIST);
  serveSignature(stranger.signatureFile(LIST, PUBLIC_LIST));
  const struct {
    const char* label;
    std::string mirrorSignature;
    bool taken;
  } cases[] = {
      {"MirrorSigned", first.signatureFile(LIST, mirrorList), true},
      {"MirrorRefusedToo", stranger.signatureFile(LIST, mirrorList), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(mutex);
      mirrorSignature = c.mirrorSignature;
    }
    writeFile("servers.dat", STORED_LIST);
    if (c.taken) {
      EXPECT_NO_DIALOG(load());
      EXPECT_EQ(rows(), (Rows{"Coldharbour", "My Server", "Other Server..."}));
      EXPECT_EQ(readFile("servers.dat"), mirrorList);
    } else {
      wxTEST_DIALOG(load(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
      EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "My Server", "Other Server..."}));
      EXPECT_EQ(readFile("servers.dat"), STORED_LIST);
    }
  }
}

// A launcher with a key of small order would take a list signed without any private key: the
// key list refuses such a key, so no settings hold one, and the forged list is refused.
TEST_F(SignedList, SmallOrderReleaseKeyTakesNoListEvenWithASignatureOpenSslVerifies) {
  const std::string zero = testsupport::refusedKeys().at(2).base64;  // 32 zero bytes
  EXPECT_THROW(settings.releaseKeys = signing::parseKeyList(zero), signing::SigningError);
  const testsupport::Forgery forged =
      testsupport::forgeWithSmallOrderKey(zero, LIST, "0,Intruder,203.0.113.66,0,0,1\n");
  serve(forged.bytes);
  serveSignature(forged.signatureFile);
  wxTEST_DIALOG(load(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
  EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "My Server", "Other Server..."}));
  EXPECT_EQ(readFile("servers.dat"), STORED_LIST);
}

TEST_F(SignedList, UnsignedModeAsksForNoSignature) {
  settings.releaseKeys.clear();
  serve(PUBLIC_LIST);
  serveSignature(stranger.signatureFile(LIST, "something else"));
  EXPECT_NO_DIALOG(open());
  EXPECT_EQ(rows(), (Rows{"Ashen Vale", "Brightwater", "My Server", "Other Server..."}));
  EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);
  EXPECT_EQ(signatureRequests(), 0);
}

}  // namespace
}  // namespace registrytest
