// The launcher's life cycle, run as a real process on the display against a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "UPDATER_CLIENT/output_window.h"
#include "UPDATER_CLIENT/startup.h"
#include "tests/support/desktop.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::waitUntil;
using testsupport::windowsTitled;

// Both titles reach the window search as anchored patterns, so they must equal the whole title of
// the window.
const char* const REGISTRY_TITLE = "Brannix Registry";

// Gives each test a temporary directory and its own server, which offers an empty version list and
// one game server, so the update pass finds no work unless a test interferes.
class Launcher : public testsupport::InTempDir {
 protected:
  // The base class goes first because start() uses its directory, and the handlers are in place
  // before the server takes requests.
  void SetUp() override {
    InTempDir::SetUp();
    server.server().Get("/downloads/version.dat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");  // nothing to update
    });
    server.server().Get("/downloads/servers.dat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0,Corvin Hollow,127.0.0.1,?,?,1\n", "text/plain");
    });
    server.start();
  }

  // The child inherits the test's environment, so the routing variable is set to "0" explicitly;
  // leaving it out would let an outside value change the case.
  std::unique_ptr<ChildProcess> start(bool routeOutput) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{LAUNCHER_DRIVER}, dir,
        std::map<std::string, std::optional<std::string>>{
            {"BRANNIX_TEST_UPDATE_URL", server.url("/downloads/")},
            {"BRANNIX_TEST_ROUTE_OUTPUT", routeOutput ? "1" : "0"}});
  }

  testsupport::LoopbackServer server;
};

TEST(LauncherWithoutDisplay, SaysSoAndEndsWithStatusOne) {
  std::filesystem::path here = std::filesystem::temp_directory_path();
  // Both variables are removed, so neither X11 nor Wayland can be found, even when the tests
  // themselves run on a display.
  ChildProcess launcher({LAUNCHER_EXE}, here, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(launcher.wait(20s), 1);
  EXPECT_EQ(launcher.err(), std::string(startup::NO_DISPLAY_MESSAGE) + "\n");
  EXPECT_EQ(launcher.out(), "");
}

TEST_F(Launcher, NothingToUpdateWritesThreeLinesAndClosingTheWindowEndsIt) {
  auto launcher = start(false);
  std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty());
  // The output file grows while the launcher works, so the exact comparison has to wait for the
  // last line.
  ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));
  EXPECT_EQ(launcher->out(),
            "Currently checking to verify that your client is up to date...Brannix/1.0\n"
            " \n"
            "All Done!\n");
  EXPECT_TRUE(windowsTitled(launcher->pid(), startup::OUTPUT_WINDOW_TITLE).empty());

  testsupport::closeWindow(registry);
  // A launcher that still runs after 20 seconds gives nullopt, which differs from 0 and fails here
  // too.
  EXPECT_EQ(launcher->wait(20s), 0);
  EXPECT_EQ(launcher->err(), "");
}

TEST_F(Launcher, RoutedOutputKeepsTheProgramRunningUntilBothWindowsAreClosed) {
  // Each closing order gets a fresh process, since a round ends with the launcher gone.
  for (bool registryFirst : {true, false}) {
    SCOPED_TRACE(registryFirst ? "registry window first" : "output window first");
    auto launcher = start(true);
    std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
    std::string output = testsupport::waitForWindow(launcher->pid(), startup::OUTPUT_WINDOW_TITLE);
    ASSERT_FALSE(registry.empty());
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(launcher->out(), "") << "routed output reached the process's standard output";

    const auto& [first, firstTitle] = registryFirst ? std::pair(registry, REGISTRY_TITLE)
                                                    : std::pair(output, startup::OUTPUT_WINDOW_TITLE);
    const std::string& second = registryFirst ? output : registry;
    testsupport::closeWindow(first);
    EXPECT_TRUE(waitUntil([&] { return windowsTitled(launcher->pid(), firstTitle).empty(); }));
    // The window vanishes before its process could finish exiting; without this pause a launcher
    // on its way out would still count as running.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(launcher->running()) << "closing one window ended the program";

    testsupport::closeWindow(second);
    EXPECT_EQ(launcher->wait(20s), 0);
  }
}

TEST_F(Launcher, AFailureOfTheUpdatePassEndsTheProgramWithoutTheEventLoop) {
  // A directory already holding the name makes writing a file there fail.
  std::filesystem::create_directory("version.dat");  // the manifest cannot be stored
  auto launcher = start(false);
  std::optional<int> status = launcher->wait(20s);
  // Must be an ASSERT, because the next line dereferences the status.
  ASSERT_TRUE(status.has_value()) << "the launcher waited for the user after a fatal failure";
  EXPECT_EQ(*status, startup::FAILURE_STATUS);
  EXPECT_NE(launcher->err().find("version.dat"), std::string::npos) << launcher->err();
  EXPECT_EQ(launcher->out().find("All Done!"), std::string::npos);
}

}  // namespace
