// The public server list of a release served from two places: whatever the first source fails
// to serve comes from the mirror, the list and its signature from the same one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/server_list.h"
#include "signing/signing.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::readFile;

const std::string FIRST_LIST = "0,Ashen Vale,10.0.0.1,0,0,1\n";
const std::string MIRROR_LIST = "0,Brightwater,10.0.0.2,5,6,7\n";

// A source serving servers.dat and servers.dat.sig with the given codes (404: not there).
struct ListSource {
  ListSource(int listCode, std::string list, int signatureCode, std::string signature) {
    server.server().Get("/d/servers.dat", [=, this](const httplib::Request&, httplib::Response& r) {
      ++listRequests;
      r.status = listCode;
      r.set_content(list, "text/plain");
    });
    server.server().Get("/d/servers.dat.sig", [=](const httplib::Request&, httplib::Response& r) {
      r.status = signatureCode;
      r.set_content(signature, "text/plain");
    });
    server.start();
  }
  testsupport::LoopbackServer server;
  std::atomic<int> listRequests = 0;
};

class ListSources : public testsupport::InTempDir {};

TEST_F(ListSources, TheListComesFromTheFirstSourceThatServesIt) {
  const testsupport::TestKey key;
  const std::string firstSignature = key.signatureFile("servers.dat", FIRST_LIST);
  const std::string mirrorSignature = key.signatureFile("servers.dat", MIRROR_LIST);
  const struct {
    const char* label;
    int listCode;
    int signatureCode;
    bool signedMode;
    std::string stored;  // what servers.dat holds afterwards
    int mirrorAsked;
  } cases[] = {
      {"Served", 200, 200, true, FIRST_LIST, 0},
      {"ServerError", 503, 200, true, MIRROR_LIST, 1},
      {"MissingThere", 404, 200, true, MIRROR_LIST, 1},
      {"NoSignatureThere", 200, 404, true, MIRROR_LIST, 1},
      {"UnsignedAndServed", 200, 404, false, FIRST_LIST, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListSource first(c.listCode, FIRST_LIST, c.signatureCode, firstSignature);
    ListSource mirror(200, MIRROR_LIST, 200, mirrorSignature);
    settings::Settings settings = testsupport::testSettings();
    settings.updateUrl = first.server.url("/d/");
    settings.mirrors = {mirror.server.url("/d/")};
    if (c.signedMode) settings.releaseKeys = signing::parseKeyList(key.publicBase64());
    std::vector<registry::ServerEntry> entries;
    registry::appendPublicServers(settings, entries);
    EXPECT_EQ(readFile("servers.dat"), c.stored);
    EXPECT_EQ(mirror.listRequests, c.mirrorAsked);
  }
}

TEST_F(ListSources, EverySourceRefusingFailsWithTheLast) {
  settings::Settings settings = testsupport::testSettings();
  std::vector<std::string> bases;
  for (int i = 0; i < 2; ++i) {
    testsupport::LoopbackServer closed;
    closed.start();
    bases.push_back(closed.url("/d/"));
  }
  settings.updateUrl = bases[0];
  settings.mirrors = {bases[1]};
  std::vector<registry::ServerEntry> entries;
  try {
    registry::appendPublicServers(settings, entries);
    FAIL() << "a list was had";
  } catch (const pullkit::FetchError& error) {
    EXPECT_EQ(error.where(), bases[1] + "servers.dat");
  }
}

}  // namespace
