// The launcher's life cycle, run as a real process on the display against a loopback server.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/output_window.h"
#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_support.h"
#include "updater/digests/digest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CHECKING;
using testsupport::ChildProcess;
using testsupport::REGISTRY_TITLE;
using testsupport::waitUntil;
using testsupport::windowsTitled;

// Gives each test a server of its own and a launcher process that is pointed at it through the
// environment. A test first prepares the directory and the manifest, then calls start(), and from
// there on sees the launcher only from outside: its windows, its two output streams, its exit
// status and the files it leaves.
class Launcher : public testsupport::InTempDir {
 protected:
  // The routes are set before the server starts, so no request can arrive ahead of its handler.
  void SetUp() override {
    InTempDir::SetUp();
    server.server().Get("/downloads/version.dat", [this](const httplib::Request&,
                                                         httplib::Response& res) {
      // The handler runs on a thread of the server, while listSlowFile() changes the manifest on
      // the test's thread.
      std::lock_guard lock(m_mutex);
      res.set_content(m_manifest, "text/plain");  // nothing to update unless a test lists a file
    });
    server.server().Get("/downloads/slow.dat", [this](const httplib::Request&,
                                                      httplib::Response& res) { slow.serve(res); });
    server.server().Get("/downloads/servers.dat",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.set_content("0,Corvin Hollow,127.0.0.1,?,?,1\n", "text/plain");
                        });
    server.start();
  }

  // Has to come after any change to the manifest or the directory, because the launcher begins its
  // update pass by itself. Routing is passed as "0" or "1" in both cases rather than left out.
  std::unique_ptr<ChildProcess> start(bool routeOutput) {
    return std::make_unique<ChildProcess>(
        testsupport::launcherCommand(LAUNCHER_DRIVER), dir,
        std::map<std::string, std::optional<std::string>>{
            {"BRANNIX_TEST_UPDATE_URL", server.url("/downloads/")},
            {"BRANNIX_TEST_ROUTE_OUTPUT", routeOutput ? "1" : "0"}});
  }

  // Lists slow.dat in the manifest.
  void listSlowFile() {
    // The digest is that of the bytes the server will send, so a complete download matches its
    // manifest line, and a missing or older slow.dat does not and is fetched.
    updater::Md5 md5;
    md5.update(slow.bytes().data(), slow.bytes().size());
    std::lock_guard lock(m_mutex);
    m_manifest = "slow.dat," + md5.finish() + "\n";
  }

  // 128 << 10 makes 131072 bytes. The tests use started() to know that the pass is inside this
  // download, and release() to let it go on.
  testsupport::SlowBody slow{std::string(std::size_t{128} << 10, 's'), 30s};
  testsupport::LoopbackServer server;

 private:
  std::mutex m_mutex;
  std::string m_manifest;
};

// With output routing off and on.
class LauncherWhileDownloading : public Launcher, public ::testing::WithParamInterface<bool> {};

TEST(LauncherWithoutDisplay, SaysSoAndEndsWithStatusOne) {
  std::filesystem::path here = std::filesystem::temp_directory_path();
  // Both variables are named because GTK can use either an X11 or a Wayland display; dropping
  // DISPLAY alone could still leave it one.
  ChildProcess launcher({LAUNCHER_EXE}, here,
                        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(launcher.wait(20s), 1);
  EXPECT_EQ(launcher.err(), std::string(app::NO_DISPLAY_MESSAGE) + "\n");
  EXPECT_EQ(launcher.out(), "");
}

TEST_F(Launcher, NothingToUpdateWritesThreeLinesAndClosingTheWindowEndsIt) {
  auto launcher = start(false);
  std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty());
  // The output grows while the program runs, so the exact comparison waits for the last line of
  // the pass. The wait also keeps the close below from abandoning a pass that is still running.
  ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));
  EXPECT_EQ(launcher->out(), testsupport::launcherText(CHECKING + "All Done!\n"));
  EXPECT_TRUE(windowsTitled(launcher->pid(), app::OUTPUT_WINDOW_TITLE).empty());

  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0);
  EXPECT_EQ(launcher->err(), "");
}

TEST_F(Launcher, RoutedOutputKeepsTheProgramRunningUntilBothWindowsAreClosed) {
  for (bool registryFirst : {true, false}) {
    SCOPED_TRACE(registryFirst ? "registry window first" : "output window first");
    // The first round leaves this file behind. In the second it would satisfy the wait for the end
    // of the pass at once, and the registry window could be closed too early.
    std::filesystem::remove("version.dat");
    auto launcher = start(true);
    std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
    std::string output = testsupport::waitForWindow(launcher->pid(), app::OUTPUT_WINDOW_TITLE);
    ASSERT_FALSE(registry.empty());
    ASSERT_FALSE(output.empty());
    // Closing the registry window during the pass would end the program. The pass is over once
    // the manifest, which lists nothing, is stored.
    ASSERT_TRUE(waitUntil([] { return std::filesystem::exists("version.dat"); }));
    EXPECT_EQ(launcher->out(), "") << "routed output reached the process's standard output";

    // The const reference keeps the temporary pair alive until the end of the round, so both names
    // stay valid.
    const auto& [first, firstTitle] = registryFirst ? std::pair(registry, REGISTRY_TITLE)
                                                    : std::pair(output, app::OUTPUT_WINDOW_TITLE);
    const std::string& second = registryFirst ? output : registry;
    testsupport::closeWindow(first);
    EXPECT_TRUE(waitUntil([&] { return windowsTitled(launcher->pid(), firstTitle).empty(); }));
    // A program that wrongly ends with its first window needs a moment to exit; checked at once,
    // it could still be found running.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(launcher->running()) << "closing one window ended the program";

    testsupport::closeWindow(second);
    EXPECT_EQ(launcher->wait(20s), 0);
  }
}

TEST_P(LauncherWhileDownloading, ItsWindowsAreOnTheScreenAndAnswerTheDesktop) {
  const bool routeOutput = GetParam();
  listSlowFile();
  auto launcher = start(routeOutput);
  // From here until release() the pass cannot end, so what follows is seen during the download,
  // however slow the machine is.
  ASSERT_TRUE(waitUntil([&] { return slow.started(); })) << launcher->err();

  // The pass waits inside the download until the file is released.
  std::vector<std::string> titles = {REGISTRY_TITLE};
  if (routeOutput) titles.push_back(app::OUTPUT_WINDOW_TITLE);
  std::vector<std::string> windows;
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    // A window is mapped a moment after it is made: wait for it while the download is held.
    const std::string found = testsupport::waitForWindow(launcher->pid(), title);
    ASSERT_FALSE(found.empty()) << "the window is not on the screen during the download";
    EXPECT_TRUE(testsupport::answersPing(found, 10s))
        << "the window does not answer the desktop during the download";
    windows.push_back(found);
  }
  // Has to be asked before release(): afterwards a finished download would say nothing about when
  // the windows were looked at.
  EXPECT_FALSE(slow.finished()) << "the download ended before the windows were looked at";
  slow.release();

  // Routed output goes to the output window, so standard output has the text of the pass only in
  // the other case.
  if (!routeOutput) {
    ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));
    EXPECT_EQ(launcher->out(), testsupport::launcherText(CHECKING + "Updating file: slow.dat\nOK!\n"
                                                                    "All Done!\n"));
  }
  // This wait serves both cases, as routed output offers no text to wait for. Closing the registry
  // window before the file is stored could abandon the download.
  EXPECT_TRUE(waitUntil([] { return std::filesystem::exists("slow.dat"); }));
  // With routing on, the program lives until both windows are closed, so closing one alone would
  // let the wait below run out.
  for (const std::string& window : windows) testsupport::closeWindow(window);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  EXPECT_EQ(testsupport::readFile("slow.dat"), slow.bytes());
}

TEST_P(LauncherWhileDownloading, ClosingTheRegistryWindowAbandonsThePassAndEndsTheProgram) {
  const bool routeOutput = GetParam();
  listSlowFile();
  // An older file under the same name shows that an abandoned download does not replace what was
  // there.
  testsupport::writeFile("slow.dat", "the old slow.dat");
  auto launcher = start(routeOutput);
  ASSERT_TRUE(waitUntil([&] { return slow.started(); })) << launcher->err();
  const std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();

  // Only this window is closed, even with routing on. During the pass that is enough to end the
  // program, whereas after the pass the output window would keep it running.
  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  // The file is still held back here, so the exit can only have come from the close; release() has
  // to follow this check.
  EXPECT_FALSE(slow.finished()) << "the program waited for the download to end";
  slow.release();
  // Abandoning the pass is no failure: the status is 0 and nothing is reported.
  EXPECT_EQ(launcher->err(), "");
  if (!routeOutput) {
    // Neither "OK!" nor "All Done!" may follow the line of the file that was given up.
    EXPECT_EQ(launcher->out(),
              testsupport::launcherText(std::string(CHECKING) + "Updating file: slow.dat\n"));
  }
  EXPECT_EQ(testsupport::readFile("slow.dat"), "the old slow.dat");
  // Only what arrived is kept, for the next pass to continue.
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  // Any temporary file that is not a kept download fails this. Both lists may be empty, and then
  // the loop below has nothing to check.
  EXPECT_EQ(testsupport::temporariesIn("."), kept);
  for (const std::string& name : kept) {
    EXPECT_TRUE(slow.bytes().starts_with(testsupport::readFile(name))) << name;
  }
}

// Bool() gives false and true, and the function turns them into the end of the test's name, as in
// "Routing/LauncherWhileDownloading.<test>/RoutedOutput".
INSTANTIATE_TEST_SUITE_P(Routing, LauncherWhileDownloading, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RoutedOutput" : "StandardOutput";
                         });

TEST_F(Launcher, ClosingTheOutputWindowDuringThePassClosesItOnceThePassIsOver) {
  listSlowFile();
  auto launcher = start(true);
  ASSERT_TRUE(waitUntil([&] { return slow.started(); })) << launcher->err();
  const std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  const std::string output = testsupport::waitForWindow(launcher->pid(), app::OUTPUT_WINDOW_TITLE);
  ASSERT_FALSE(registry.empty());
  ASSERT_FALSE(output.empty());

  testsupport::closeWindow(output);
  // The ping goes behind the close request: once it is answered, the request has been read.
  EXPECT_TRUE(testsupport::answersPing(output, 10s));
  // The close request has been read but must only be remembered, as the pass still writes to this
  // window.
  EXPECT_EQ(windowsTitled(launcher->pid(), app::OUTPUT_WINDOW_TITLE).size(), 1u)
      << "the output window was closed during the pass";
  EXPECT_FALSE(slow.finished()) << "the download ended before the close was looked at";
  slow.release();

  // Nothing but the end of the pass happens on the display from here on.
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists("slow.dat"); }));
  EXPECT_TRUE(waitUntil(
      [&] { return windowsTitled(launcher->pid(), app::OUTPUT_WINDOW_TITLE).empty(); }, 10s))
      << "the close waited for another event after the pass";
  // The registry window is still open and keeps the program alive; closing it below ends the
  // program.
  EXPECT_TRUE(launcher->running()) << "closing the output window ended the program";
  EXPECT_EQ(testsupport::readFile("slow.dat"), slow.bytes());

  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
}

TEST_F(Launcher, AFailureOfTheUpdatePassEndsTheProgramWithoutTheEventLoop) {
  // A directory under the manifest's name makes storing it fail, whatever the rights of the user
  // running the test.
  std::filesystem::create_directory("version.dat");  // the manifest cannot be stored
  auto launcher = start(false);
  std::optional<int> status = launcher->wait(20s);
  // The status is empty if the time ran out, so this has to stop the test before the value is
  // read. No window is closed here: the program must end by itself.
  ASSERT_TRUE(status.has_value()) << "the launcher waited for the user after a fatal failure";
  EXPECT_EQ(*status, app::FAILURE_STATUS);
  EXPECT_NE(launcher->err().find("version.dat"), std::string::npos) << launcher->err();
  EXPECT_EQ(launcher->out().find("All Done!"), std::string::npos);
}

}  // namespace

namespace {

// With routing on, the report of a failure stays on the screen in the output window, the
// registry window gone at once, until the user closes it; the exit status is the failure's.
TEST_F(Launcher, AFailureWithRoutedOutputKeepsTheOutputWindowUntilItIsClosed) {
  std::filesystem::create_directory("version.dat");  // the manifest cannot be stored
  auto launcher = start(true);
  const std::string output = testsupport::waitForWindow(launcher->pid(), app::OUTPUT_WINDOW_TITLE);
  ASSERT_FALSE(output.empty()) << launcher->err();
  // The test has not closed this window; the launcher has to take it down itself.
  EXPECT_TRUE(waitUntil([&] { return windowsTitled(launcher->pid(), REGISTRY_TITLE).empty(); }))
      << "the registry window stayed after the failure";
  // Leaves a program that would wrongly exit after the failure enough time to do so before it is
  // looked at.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(launcher->running()) << "the report went with the program";
  EXPECT_EQ(windowsTitled(launcher->pid(), app::OUTPUT_WINDOW_TITLE).size(), 1u);
  EXPECT_EQ(launcher->err(), "") << "routed output reached the process's standard error";

  testsupport::closeWindow(output);
  // The failure's status has to outlast the wait for the user and not turn into the 0 of an
  // ordinary close.
  EXPECT_EQ(launcher->wait(20s), app::FAILURE_STATUS);
}

// "--report FILE": the file's text in a message box of the launcher's own style (caption empty),
// nothing else run (no window of the registry, no request); status 0 once it is dismissed.
TEST_F(Launcher, ReportArgumentShowsTheFileInAMessageBoxAndEndsWithStatusZero) {
  testsupport::writeFile("brannix-errors.log", "Error: cannot write data/music.pak\n");
  // The update URL is given although no request is expected: a pass started by mistake would then
  // reach the loopback server and store version.dat, which the last check would find.
  ChildProcess launcher({LAUNCHER_DRIVER, "--report", "brannix-errors.log"}, dir,
                        {{"BRANNIX_TEST_UPDATE_URL", server.url("/downloads/")}});
  const std::string box = testsupport::waitForWindow(launcher.pid(), "");
  ASSERT_FALSE(box.empty()) << launcher.err();
  EXPECT_TRUE(windowsTitled(launcher.pid(), REGISTRY_TITLE).empty());
  EXPECT_TRUE(launcher.running()) << "the report went before it was dismissed";
  testsupport::closeWindow(box);
  EXPECT_EQ(launcher.wait(20s), 0) << launcher.err();
  EXPECT_EQ(launcher.out(), "");
  EXPECT_FALSE(std::filesystem::exists("version.dat")) << "the update pass ran";
}

}  // namespace
