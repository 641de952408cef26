// A signed release end to end: made with the operator's tools as the demo makes it, served from
// its directory, and taken by the launcher built with its public key; a tampered file or
// manifest on the server is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CHECKING;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

const std::string SERVERS = "0,Corvin Hollow,127.0.0.1,0,0,1\n0,Ashmere Reach,127.0.0.2,0,0,1\n";

class SignedReleaseEndToEnd : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    fs::create_directories("www/downloads/maps");
    fs::create_directories("game/maps");
    ASSERT_TRUE(m_server.server().set_mount_point("/downloads", (dir / "www/downloads").string()));
    m_server.start();

    ChildProcess keygen({KEYGEN_TOOL, "release.pem"}, dir);
    ASSERT_EQ(keygen.wait(60s), 0) << keygen.err();
    m_key = keygen.out().substr(0, keygen.out().find('\n'));
  }

  // Publishes the files as an operator does: the files, the manifest made by the tool, then the
  // server list, then the signatures of both.
  void publish(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) writeFile("www/downloads/" + name, bytes);
    ChildProcess manifest({MANIFEST_TOOL, "www/downloads"}, dir);
    ASSERT_EQ(manifest.wait(60s), 0) << manifest.err();
    writeFile("www/downloads/version.dat", manifest.out());
    writeFile("www/downloads/servers.dat", SERVERS);
    ChildProcess sign(
        {SIGN_TOOL, "release.pem", "www/downloads/version.dat", "www/downloads/servers.dat"}, dir);
    ASSERT_EQ(sign.wait(60s), 0) << sign.err();
  }

  // The launcher, with `mirror` as its mirror when given.
  std::unique_ptr<ChildProcess> start(const std::optional<std::string>& mirror = std::nullopt) {
    return std::make_unique<ChildProcess>(
        testsupport::launcherCommand(LAUNCHER_DRIVER), dir / "game",
        std::map<std::string, std::optional<std::string>>{
            {"BRANNIX_TEST_UPDATE_URL", m_server.url("/downloads/")},
            {"BRANNIX_TEST_MIRROR", mirror},
            {"BRANNIX_TEST_RELEASE_KEY", m_key},
            {"BRANNIX_TEST_ROUTE_OUTPUT", "0"}});
  }

  // Runs the launcher until its update pass is done, then closes its window; its output.
  std::string runToTheEnd(const std::optional<std::string>& mirror = std::nullopt) {
    auto launcher = start(mirror);
    const std::string registry =
        testsupport::waitForWindow(launcher->pid(), testsupport::REGISTRY_TITLE);
    EXPECT_FALSE(registry.empty()) << launcher->err();
    EXPECT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }))
        << launcher->out() << launcher->err();
    if (!registry.empty()) testsupport::closeWindow(registry);
    EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
    return launcher->out();
  }

 private:
  testsupport::LoopbackServer m_server;
  std::string m_key;
};

TEST_F(SignedReleaseEndToEnd, UpdatesTheGameAndRefusesATamperedFileOrManifest) {
  publish({{"readme.txt", "Welcome to Talvori\n"}, {"maps/hollow.map", std::string(300'000, '#')}});
  writeFile("game/readme.txt", "an old readme\n");

  EXPECT_EQ(runToTheEnd(), testsupport::launcherText(std::string(CHECKING) +
                                                     "Updating file: maps/hollow.map\nOK!\n"
                                                     "Updating file: readme.txt\nOK!\n"
                                                     "All Done!\n"));
  EXPECT_EQ(readFile("game/readme.txt"), "Welcome to Talvori\n");
  EXPECT_EQ(readFile("game/maps/hollow.map"), std::string(300'000, '#'));
  EXPECT_EQ(readFile("game/servers.dat"), testsupport::launcherText(SERVERS));
  const std::string manifest = readFile("game/version.dat");
  EXPECT_EQ(manifest, readFile("www/downloads/version.dat"));

  // A file changed on the server after signing, to bytes of the same length: never written, the
  // local file kept.
  writeFile("www/downloads/readme.txt", "Welcome to Ta1vori\n");
  writeFile("game/readme.txt", "a damaged readme\n");
  const std::string tampered = runToTheEnd();
  EXPECT_NE(tampered.find("Giving up on readme.txt after 3 attempts."), std::string::npos)
      << tampered;
  EXPECT_NE(tampered.find("does not match its line; the local file is kept."), std::string::npos)
      << tampered;
  EXPECT_EQ(readFile("game/readme.txt"), "a damaged readme\n");

  // A manifest changed on the server after signing: refused, nothing updated, a failure.
  writeFile("www/downloads/version.dat", readFile("www/downloads/version.dat") +
                                             "readme.txt,0123456789abcdef0123456789abcdef\n");
  auto launcher = start();
  const std::optional<int> status = launcher->wait(30s);
  ASSERT_TRUE(status.has_value()) << launcher->out() << launcher->err();
  EXPECT_EQ(*status, 2) << launcher->err();
  EXPECT_EQ(launcher->out(), testsupport::launcherText(CHECKING));
  EXPECT_NE(
      launcher->err().find("version.dat is refused: its signature is not one of a release key"),
      std::string::npos)
      << launcher->err();
  EXPECT_EQ(readFile("game/version.dat"), manifest);
  EXPECT_EQ(readFile("game/readme.txt"), "a damaged readme\n");
}

// With a mirror, a manifest and a server list changed on the first source after signing are that
// source's failure: the launcher takes both from the mirror (the manifest tool's expiry is one a
// launcher with mirrors takes), and prints what a pass over one good source prints.
TEST_F(SignedReleaseEndToEnd, TakesTheReleaseAndTheListFromTheMirrorWhenTheFirstSourceIsRefused) {
  publish({{"readme.txt", "Welcome to Talvori\n"}, {"maps/hollow.map", std::string(300'000, '#')}});
  fs::create_directories("mirror");
  fs::copy("www/downloads", "mirror/downloads", fs::copy_options::recursive);
  testsupport::LoopbackServer mirror;
  ASSERT_TRUE(mirror.server().set_mount_point("/downloads", (dir / "mirror/downloads").string()));
  mirror.start();
  writeFile("www/downloads/version.dat", readFile("www/downloads/version.dat") +
                                             "readme.txt,0123456789abcdef0123456789abcdef\n");
  writeFile("www/downloads/servers.dat", SERVERS + "0,Intruder,203.0.113.66,0,0,1\n");
  writeFile("game/readme.txt", "an old readme\n");

  EXPECT_EQ(
      runToTheEnd(mirror.url("/downloads/")),
      testsupport::launcherText(std::string(CHECKING) + "Updating file: maps/hollow.map\nOK!\n"
                                                        "Updating file: readme.txt\nOK!\n"
                                                        "All Done!\n"));
  EXPECT_EQ(readFile("game/readme.txt"), "Welcome to Talvori\n");
  EXPECT_EQ(readFile("game/version.dat"), readFile("mirror/downloads/version.dat"));
  EXPECT_EQ(readFile("game/servers.dat"), testsupport::launcherText(SERVERS));
}

}  // namespace
