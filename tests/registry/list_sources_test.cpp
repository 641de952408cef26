// The public server list of a release served from two places: whatever the first source fails
// to serve comes from the mirror, the list and its signature from the same one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "registry/server_list.h"
#include "signing/signing.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;

const std::string FIRST_LIST = "0,Ashen Vale,10.0.0.1,0,0,1\n";
const std::string MIRROR_LIST = "0,Brightwater,10.0.0.2,5,6,7\n";

// One answer of a source.
struct Reply {
  int code = 200;
  std::string body;
  std::string type = "text/plain";
  std::chrono::milliseconds firstDelay{};  // before the first answer only
  std::chrono::milliseconds pace{};        // when not 0: the body a byte at a time, this apart
  bool delayEach = false;                  // firstDelay before every answer
};

// A source serving servers.dat and servers.dat.sig as given (404: not there).
struct ListSource {
  ListSource(Reply list, Reply signature) {
    server.server().Get("/d/servers.dat", [=, this](const httplib::Request&, httplib::Response& r) {
      if (++listRequests == 1 || list.delayEach) std::this_thread::sleep_for(list.firstDelay);
      r.status = list.code;
      if (list.pace.count() == 0) {
        r.set_content(list.body, list.type);
        return;
      }
      r.set_chunked_content_provider(list.type, [=](std::size_t offset, httplib::DataSink& sink) {
        std::this_thread::sleep_for(list.pace);
        if (offset < list.body.size()) return sink.write(list.body.data() + offset, 1);
        sink.done();
        return true;
      });
    });
    server.server().Get("/d/servers.dat.sig", [=](const httplib::Request&, httplib::Response& r) {
      r.status = signature.code;
      r.set_content(signature.body, signature.type);
    });
    server.start();
  }
  ListSource(int listCode, std::string list, int signatureCode, std::string signature)
      : ListSource(Reply{listCode, std::move(list)}, Reply{signatureCode, std::move(signature)}) {}
  std::string base() const { return server.url("/d/"); }
  testsupport::LoopbackServer server;
  std::atomic<int> listRequests = 0;
};

class ListSources : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    settings.limits.serverListEntries = 2;
    settings.limits.transport.silenceTimeout = 300ms;
    settings.limits.transport.retryPause = 10ms;
  }
  // Points the settings at `first` and, when given, `mirror`; signed with `key` when given.
  void use(const ListSource& first, const ListSource* mirror, const testsupport::TestKey* key) {
    settings.updateUrl = first.base();
    settings.mirrors.clear();
    if (mirror) settings.mirrors = {mirror->base()};
    settings.releaseKeys.clear();
    if (key) settings.releaseKeys = signing::parseKeyList(key->publicBase64());
  }

  settings::Settings settings = testsupport::testSettings();
  const testsupport::TestKey key, stranger;
};

const std::string PAGE = "<html><body>Welcome</body></html>\n";
Reply htmlPage(const std::string& page = PAGE) { return {200, page, "text/html; charset=utf-8"}; }

// Whatever the first source serves that is not a list passing every check, the mirror's is taken.
TEST_F(ListSources, TheListComesFromTheFirstSourceThatServesOneThatPasses) {
  const std::string firstSignature = key.signatureFile("servers.dat", FIRST_LIST);
  const std::string longList = FIRST_LIST + FIRST_LIST + FIRST_LIST;  // past the 2 lines allowed
  const Reply goodSignature{200, firstSignature};
  const struct {
    const char* label;
    Reply list;
    Reply signature;
    bool signedMode;
    std::string stored;  // what servers.dat holds afterwards
    int mirrorAsked;
  } cases[] = {
      {"Served", {200, FIRST_LIST}, goodSignature, true, FIRST_LIST, 0},
      {"ServerError", {503, FIRST_LIST}, goodSignature, true, MIRROR_LIST, 1},
      {"MissingThere", {404, FIRST_LIST}, goodSignature, true, MIRROR_LIST, 1},
      {"NoSignatureThere", {200, FIRST_LIST}, {404, ""}, true, MIRROR_LIST, 1},
      {"UnsignedAndServed", {200, FIRST_LIST}, {404, ""}, false, FIRST_LIST, 0},
      {"SignedByAStranger",
       {200, FIRST_LIST},
       {200, stranger.signatureFile("servers.dat", FIRST_LIST)},
       true,
       MIRROR_LIST,
       1},
      {"ChangedAfterSigning",
       {200, FIRST_LIST + "0,Intruder,203.0.113.66,0,0,1\n"},
       goodSignature,
       true,
       MIRROR_LIST,
       1},
      {"TooManyLines",
       {200, longList},
       {200, key.signatureFile("servers.dat", longList)},
       true,
       MIRROR_LIST,
       1},
      {"HtmlPage", htmlPage(), htmlPage(), true, MIRROR_LIST, 1},
      {"Forbidden", {403, FIRST_LIST}, goodSignature, true, MIRROR_LIST, 1},
      {"UnsignedHtmlPage", htmlPage(), {404, ""}, false, MIRROR_LIST, 1},
      {"UnsignedForbidden", {403, FIRST_LIST}, {404, ""}, false, MIRROR_LIST, 1},
      // A host that answers with more than a list may be: a page, a file of another name.
      {"TooLarge",
       {200, std::string(settings.limits.serverListBytes + 1, '0')},
       goodSignature,
       true,
       MIRROR_LIST,
       1},
      {"UnsignedTooLarge",
       {200, std::string(settings.limits.serverListBytes + 1, '0')},
       {404, ""},
       false,
       MIRROR_LIST,
       1},
      {"SignatureTooLarge",
       {200, FIRST_LIST},
       {200, std::string(64 * 1024, 'A')},
       true,
       MIRROR_LIST,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListSource first(c.list, c.signature);
    ListSource mirror(200, MIRROR_LIST, 200, key.signatureFile("servers.dat", MIRROR_LIST));
    use(first, &mirror, c.signedMode ? &key : nullptr);
    std::vector<registry::ServerEntry> entries;
    registry::appendPublicServers(settings, entries);
    EXPECT_EQ(readFile("servers.dat"), c.stored);
    EXPECT_EQ(mirror.listRequests, c.mirrorAsked);
  }
}

// Only when no source serves a list that passes does the load fail, with the refusal that tells
// most, the stored copy untouched; an error status or an HTML page is the list only when every
// source gave one, or from the only source.
TEST_F(ListSources, TheListFailsOnlyWhenEverySourceRefusedIt) {
  const std::string stored = "0,Stored Earlier,10.0.0.9,0,0,1\n";
  const Reply firstList{200, FIRST_LIST};
  const Reply mirrorList{200, MIRROR_LIST};
  const Reply wrongFirst{200, stranger.signatureFile("servers.dat", FIRST_LIST)};
  const Reply wrongMirror{200, stranger.signatureFile("servers.dat", MIRROR_LIST)};
  const Reply none{404, "no such file"};
  const std::string wrong = "servers.dat is refused: the signature is not one of a release key";
  const std::string missing = "servers.dat is refused: there is no signature";
  const std::string mirrorPage = "<html><body>the mirror</body></html>\n";
  const struct {
    const char* label;
    Reply list[2];
    Reply signature[2];
    bool mirrored;
    bool signedMode;
    std::string outcome;  // the refusal, or what servers.dat holds
  } cases[] = {
      {"WrongKeyThenNoSignature", {firstList, mirrorList}, {wrongFirst, none}, true, true, wrong},
      {"NoSignatureThenWrongKey", {firstList, mirrorList}, {none, wrongMirror}, true, true, wrong},
      {"HtmlPageThenNoSignature",
       {htmlPage(), mirrorList},
       {htmlPage(), none},
       true,
       true,
       missing},
      {"HtmlPageFromEvery",
       {htmlPage(), htmlPage(mirrorPage)},
       {none, none},
       true,
       false,
       mirrorPage},
      {"HtmlPageFromTheOnlySource", {htmlPage(), mirrorList}, {none, none}, false, false, PAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::writeFile("servers.dat", stored);
    ListSource first(c.list[0], c.signature[0]);
    ListSource mirror(c.list[1], c.signature[1]);
    use(first, c.mirrored ? &mirror : nullptr, c.signedMode ? &key : nullptr);
    std::vector<registry::ServerEntry> entries;
    try {
      registry::appendPublicServers(settings, entries);
      EXPECT_EQ(readFile("servers.dat"), c.outcome);
      EXPECT_EQ(entries.size(), 1u);
    } catch (const registry::ServerListError& error) {
      EXPECT_EQ(error.what(), c.outcome);
      EXPECT_EQ(readFile("servers.dat"), stored);
      EXPECT_TRUE(entries.empty());
    }
  }
}

// The first source answers the list once only after the silence limit: the mirror's list is
// refused, and the first source is asked again before the load gives up.
TEST_F(ListSources, ASlowFirstSourceIsAskedAgainWhenTheMirrorsListIsRefused) {
  ListSource first({200, FIRST_LIST, "text/plain", 1s},
                   {200, key.signatureFile("servers.dat", FIRST_LIST)});
  ListSource mirror(200, MIRROR_LIST, 200, stranger.signatureFile("servers.dat", MIRROR_LIST));
  use(first, &mirror, &key);
  std::vector<registry::ServerEntry> entries;
  registry::appendPublicServers(settings, entries);
  EXPECT_EQ(readFile("servers.dat"), FIRST_LIST);
  EXPECT_EQ(first.listRequests, 2);
  EXPECT_EQ(mirror.listRequests, 1);
}

// The first source answers the list once only after the silence limit and the mirror refuses
// every connection: the first source is asked again, after the mirror, before the load gives up.
TEST_F(ListSources, ASilentFirstSourceIsAskedAgainWhenTheMirrorFails) {
  for (const bool signedMode : {false, true}) {
    SCOPED_TRACE(signedMode ? "signed" : "unsigned");
    ListSource first({200, FIRST_LIST, "text/plain", 1s},
                     {200, key.signatureFile("servers.dat", FIRST_LIST)});
    std::string closedBase;
    {
      testsupport::LoopbackServer closed;
      closed.start();
      closedBase = closed.url("/d/");
    }
    use(first, nullptr, signedMode ? &key : nullptr);
    settings.mirrors = {closedBase};
    std::vector<registry::ServerEntry> entries;
    registry::appendPublicServers(settings, entries);
    EXPECT_EQ(readFile("servers.dat"), FIRST_LIST);
    EXPECT_EQ(first.listRequests, 2);
  }
}

// The first source sends the list so slowly that its deadline passes (never silent long enough
// to count as gone): the mirror's list is taken.
TEST_F(ListSources, AListPastItsDeadlineOnTheFirstSourceComesFromTheMirror) {
  settings.limits.smallFileDeadline = 1s;
  for (const bool signedMode : {false, true}) {
    SCOPED_TRACE(signedMode ? "signed" : "unsigned");
    ListSource first({200, FIRST_LIST + std::string(1000, '\n'), "text/plain", {}, 50ms},
                     {200, key.signatureFile("servers.dat", FIRST_LIST)});
    ListSource mirror(200, MIRROR_LIST, 200, key.signatureFile("servers.dat", MIRROR_LIST));
    use(first, &mirror, signedMode ? &key : nullptr);
    std::vector<registry::ServerEntry> entries;
    registry::appendPublicServers(settings, entries);
    EXPECT_EQ(readFile("servers.dat"), MIRROR_LIST);
    EXPECT_EQ(mirror.listRequests, 1);
  }
}

// The first source gives no list, the mirror's is refused: the first is not asked once more for
// the refusal (only one that went silent on its first turn gets a last one, with its tries).
TEST_F(ListSources, ARefusedListSendsNoSourceBackThatHadItsTurns) {
  const struct {
    const char* label;
    Reply list;
    int firstAsked;
  } cases[] = {
      {"SilentEachTime", {200, FIRST_LIST, "text/plain", 1s, {}, true}, 4},
      {"ServerError", {503, FIRST_LIST}, 1},
      {"HtmlPage", htmlPage(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListSource first(c.list, {200, key.signatureFile("servers.dat", FIRST_LIST)});
    ListSource mirror(200, MIRROR_LIST, 200, stranger.signatureFile("servers.dat", MIRROR_LIST));
    use(first, &mirror, &key);
    std::vector<registry::ServerEntry> entries;
    EXPECT_THROW(registry::appendPublicServers(settings, entries), registry::ServerListError);
    EXPECT_EQ(first.listRequests, c.firstAsked);
    EXPECT_EQ(mirror.listRequests, 1);
  }
}

TEST_F(ListSources, EverySourceRefusingFailsWithTheLast) {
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
