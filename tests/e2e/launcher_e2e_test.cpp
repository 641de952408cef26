// The launcher started as a program in a game directory, against a loopback update server,
// on the (virtual) X display, driven with real input events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_support.h"
#include "updater/digests/digest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CHECKING;
using testsupport::ChildProcess;
using testsupport::launcherText;
using testsupport::readFile;
using testsupport::REGISTRY_TITLE;
using testsupport::waitUntil;
using testsupport::windowsTitled;
using testsupport::writeFile;

std::string md5Of(const std::string& bytes) {
  updater::Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.finish();
}

// An update server publishing a release under /downloads/, counting the requests per file.
class Release {
 public:
  Release() {
    m_server.server().Get(
        R"(/downloads/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(m_mutex);
          const std::string name = req.matches[1];
          ++m_requests[name];
          m_ranges[name].push_back(req.get_header_value("Range"));
          auto file = m_files.find(name);
          if (auto slow = m_slow.find(name); slow != m_slow.end()) {
            slow->second->serve(res);
          } else if (auto bad = m_spoiled.find(name); bad != m_spoiled.end()) {
            res.set_content(bad->second, "application/octet-stream");
            m_spoiled.erase(bad);
          } else if (auto cut = m_cuts.find(name); cut != m_cuts.end() && file != m_files.end()) {
            serveCut(res, file->second, cut->second);
            m_cuts.erase(cut);
          } else if (file == m_files.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
          } else {
            res.set_content(file->second, "application/octet-stream");
          }
        });
    m_server.start();
  }
  ~Release() { m_holding = false; }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  // Publishes a game file and lists it in the manifest.
  void publish(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    m_files[name] = bytes;
    m_files["version.dat"] += name + "," + md5Of(bytes) + "\n";
  }
  // Publishes a game file that arrives slowly, and lists it in the manifest.
  void publishSlowly(const std::string& name, testsupport::SlowBody& body) {
    publish(name, body.bytes());
    serveSlowly(name, body);
  }
  // From now on answers for `name` with the body, arriving slowly.
  void serveSlowly(const std::string& name, testsupport::SlowBody& body) {
    std::lock_guard lock(m_mutex);
    m_slow[name] = &body;
  }
  // Publishes a file the manifest does not list.
  void put(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    m_files[name] = bytes;
  }
  // The next answer for `name` carries `bytes` instead of its published content.
  void spoilOnce(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    m_spoiled[name] = bytes;
  }
  // The next answer for `name` announces its whole length but sends only its first `part` bytes,
  // then holds the connection (until the client drops it, or for 30 s) and drops it.
  void cutOnce(const std::string& name, std::size_t part) {
    std::lock_guard lock(m_mutex);
    m_cuts[name] = part;
  }
  // The Range header of each request for `name` so far ("" for none), in order.
  std::vector<std::string> ranges(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return m_ranges[name];
  }
  int requests(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return m_requests[name];
  }
  void forgetRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_ranges.clear();
  }
  std::string base() const { return m_server.url("/downloads/"); }

 private:
  testsupport::LoopbackServer m_server;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_files{{"version.dat", ""}};
  std::map<std::string, int> m_requests;
  std::map<std::string, testsupport::SlowBody*> m_slow;
  std::map<std::string, std::string> m_spoiled;
  std::map<std::string, std::size_t> m_cuts;
  std::map<std::string, std::vector<std::string>> m_ranges;
  std::atomic<bool> m_holding{true};

  void serveCut(httplib::Response& res, const std::string& bytes, std::size_t part) {
    res.set_content_provider(
        bytes.size(), "application/octet-stream",
        [this, bytes, part](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset < part)
            return sink.write(bytes.data() + offset, std::min(length, part - offset));
          const auto bound = std::chrono::steady_clock::now() + 30s;
          while (m_holding && sink.is_writable() && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(20ms);
          }
          return false;
        });
  }
};

class LauncherEndToEnd : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    std::filesystem::create_directory("game");
    release.put("servers.dat",
                "0,Corvin Hollow,127.0.0.1,0,0,1\n0,Ashmere Reach,127.0.0.2,0,0,1\n");
  }

  std::unique_ptr<ChildProcess> start(const std::string& base) {
    return std::make_unique<ChildProcess>(
        testsupport::launcherCommand(LAUNCHER_DRIVER), dir / "game",
        std::map<std::string, std::optional<std::string>>{{"BRANNIX_TEST_UPDATE_URL", base},
                                                          {"BRANNIX_TEST_ROUTE_OUTPUT", "0"}});
  }

  struct Output {
    std::string out;
    std::string err;
  };

  // Runs the launcher until its update pass is done, then closes its window.
  Output runToTheEnd() {
    auto launcher = start(release.base());
    // These checks are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be
    // used in a function that returns one. The run therefore goes on after a failure and still
    // collects the output.
    std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
    EXPECT_FALSE(registry.empty()) << launcher->err();
    EXPECT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }))
        << launcher->out() << launcher->err();
    // After a failed wait there is no window to close.
    if (!registry.empty()) testsupport::closeWindow(registry);
    EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
    return {launcher->out(), launcher->err()};
  }

  Release release;
};

TEST_F(LauncherEndToEnd, FirstRunUpdatesEveryStaleFileAndTheSecondDownloadsNothing) {
  std::filesystem::create_directory("game/maps");
  release.publish("readme.txt", "Welcome to Talvori\n");
  release.publish("maps/hollow.map", std::string(300'000, '#'));
  writeFile("game/readme.txt", "an old readme\n");

  EXPECT_EQ(runToTheEnd().out,
            launcherText(std::string(CHECKING) + "Updating file: readme.txt\nOK!\n"
                                                 "Updating file: maps/hollow.map\nOK!\n"
                                                 "All Done!\n"));
  EXPECT_EQ(readFile("game/readme.txt"), "Welcome to Talvori\n");
  EXPECT_EQ(readFile("game/maps/hollow.map"), std::string(300'000, '#'));
  EXPECT_EQ(readFile("game/servers.dat"),
            launcherText("0,Corvin Hollow,127.0.0.1,0,0,1\n0,Ashmere Reach,127.0.0.2,0,0,1\n"));

  release.forgetRequests();
  EXPECT_EQ(runToTheEnd().out, launcherText(std::string(CHECKING) + "All Done!\n"));
  EXPECT_EQ(release.requests("readme.txt"), 0);
  EXPECT_EQ(release.requests("maps/hollow.map"), 0);
  EXPECT_EQ(release.requests("version.dat"), 1);
}

// A player who puts the launcher into an empty folder gets the whole game, its folders made;
// a later release that adds folders reaches that player the same way.
TEST_F(LauncherEndToEnd, AFreshInstallIntoAFolderHoldingOnlyTheLauncherMakesTheGamesFolders) {
  writeFile("game/brannix.exe", "the launcher");
  release.publish("brannix.exe", "the launcher");
  release.publish("data/music.pak", std::string(200'000, 'm'));
  release.publish("maps/winter/frost.dat", "frost");
  release.publish("talvori.bin", "the client");

  EXPECT_EQ(runToTheEnd().out,
            launcherText(std::string(CHECKING) + "Updating file: data/music.pak\nOK!\n"
                                                 "Updating file: maps/winter/frost.dat\nOK!\n"
                                                 "Updating file: talvori.bin\nOK!\n"
                                                 "All Done!\n"));
  EXPECT_EQ(readFile("game/data/music.pak"), std::string(200'000, 'm'));
  EXPECT_EQ(readFile("game/maps/winter/frost.dat"), "frost");
  EXPECT_EQ(readFile("game/brannix.exe"), "the launcher");

  release.publish("maps/spring/deep/thaw.dat", "thaw");
  EXPECT_EQ(runToTheEnd().out,
            launcherText(std::string(CHECKING) + "Updating file: maps/spring/deep/thaw.dat\nOK!\n"
                                                 "All Done!\n"));
  EXPECT_EQ(readFile("game/maps/spring/deep/thaw.dat"), "thaw");
}

TEST_F(LauncherEndToEnd, ANormalStartWritesNothingToStandardError) {
  release.publish("readme.txt", "Welcome to Talvori\n");
  // A window manager frames the window only after it was fitted and shown.
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "with a window manager" : "on a bare display");
    std::optional<testsupport::WindowManager> manager;
    if (managed) manager.emplace();
    std::filesystem::remove("game/readme.txt");
    const Output output = runToTheEnd();
    EXPECT_EQ(output.out,
              launcherText(std::string(CHECKING) + "Updating file: readme.txt\nOK!\nAll Done!\n"));
    EXPECT_EQ(output.err, "");
  }
}

// Holds a download open while real input arrives, then checks both halves of the rule: nothing
// acts on the input during the pass, and nothing of it is lost afterwards.
TEST_F(LauncherEndToEnd, InputDuringTheUpdatePassWaitsForTheEventLoop) {
  testsupport::SlowBody slow(std::string(std::size_t{128} << 10, 's'), 30s);
  release.publishSlowly("slow.dat", slow);
  auto launcher = start(release.base());
  // The download must be under way before any input is sent; otherwise the input could arrive
  // before the pass and prove nothing.
  ASSERT_TRUE(waitUntil([&] { return slow.started(); })) << launcher->err();
  std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();

  // Click a row and press Options through its mnemonic while the file downloads. A ping sent
  // behind the input is answered only once the launcher has read it; a message box shown for it
  // would be on the screen soon after.
  std::string keys =
      "xdotool mousemove --window " + registry + " 40 36 click 1 sleep 0.3 key alt+o";
  // The click needs a moment to select the row before Alt+O is pressed, hence the pause inside the
  // command.
  ASSERT_EQ(std::system(keys.c_str()), 0);
  EXPECT_TRUE(testsupport::answersPing(registry, 10s));
  // Success here means the wait runs out: no window without a title appears for two seconds.
  EXPECT_FALSE(waitUntil([&] { return !windowsTitled(launcher->pid(), "").empty(); }, 2s))
      << "Options ran during the update pass";
  // If the download were already over, the check above would have looked at the event loop instead
  // of the update pass.
  EXPECT_FALSE(slow.finished()) << "the download ended before the input was looked at";
  slow.release();

  // The event loop handles the input that waited.
  std::string notice = testsupport::waitForWindow(launcher->pid(), "");
  ASSERT_FALSE(notice.empty()) << "the input given during the update pass was lost";
  // With the pass finished by the time the box is up, the box comes from the event loop.
  EXPECT_NE(launcher->out().find("All Done!"), std::string::npos) << launcher->out();
  testsupport::closeWindow(notice);
  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
}

// Closes the window while a Refresh is still receiving its list. The launcher must end without
// waiting for the rest, and the half-received list must not replace the stored one.
TEST_F(LauncherEndToEnd, ClosingTheWindowDuringASlowRefreshClosesItAndKeepsTheStoredList) {
  auto launcher = start(release.base());
  const std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();
  ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));
  // Read once the update pass is over, so this is the list fetched at start-up.
  const std::string stored = readFile("game/servers.dat");
  std::string lines;
  for (int i = 0; i < 6000; ++i) lines += "0,Server " + std::to_string(i) + ",127.0.0.3,0,0,1\n";
  testsupport::SlowBody list(lines, 30s);
  // Set only now, so that start-up got the quick list and the Refresh gets the slow one.
  release.serveSlowly("servers.dat", list);

  // Click a row, then press Refresh through its mnemonic.
  const std::string keys =
      "xdotool mousemove --window " + registry + " 40 36 click 1 sleep 0.3 key alt+r";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return list.started(); })) << launcher->err();
  EXPECT_TRUE(testsupport::answersPing(registry, 10s))
      << "the window does not answer the desktop during the Refresh";

  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  // Looked at before release() lets the rest of the list go, since afterwards the answer would say
  // nothing about the closing.
  EXPECT_FALSE(list.finished()) << "the window was closed only once the list had arrived";
  list.release();
  EXPECT_EQ(launcher->err(), "");
  // Compared inside EXPECT_TRUE, which keeps the lists themselves out of the failure message.
  EXPECT_TRUE(readFile("game/servers.dat") == stored) << "servers.dat was replaced";
}

TEST_F(LauncherEndToEnd, StaleLauncherHandsOverWithStatusOne) {
  release.publish("brannix.exe", "the new launcher");
  release.put("patch.bat", "copy patch.bin brannix.exe\r\n");
  release.publish("later.txt", "never fetched");
  writeFile("game/brannix.exe", "the old launcher");

  auto launcher = start(release.base());
  EXPECT_EQ(launcher->wait(30s), 1) << launcher->err();
  EXPECT_EQ(readFile("game/patch.bin"), "the new launcher");
  EXPECT_EQ(readFile("game/patch.bat"), "copy patch.bin brannix.exe\r\n");
  EXPECT_EQ(readFile("game/brannix.exe"), "the old launcher");
  EXPECT_FALSE(std::filesystem::exists("game/later.txt"));
  EXPECT_EQ(launcher->out(), launcherText(std::string(CHECKING) +
                                          "This updater is out of date. Please redownload it "
                                          "from the website at www.talvori.example\n \n"));
}

TEST_F(LauncherEndToEnd, UnreachableServerShowsTheListMessageThenEndsWithAFailure) {
  auto launcher = start("http://127.0.0.1:1/downloads/");
  // The message box has an empty caption; dismissing it lets start-up go on.
  std::string message = testsupport::waitForWindow(launcher->pid(), "");
  ASSERT_FALSE(message.empty()) << launcher->err();
  EXPECT_TRUE(launcher->running()) << "the launcher went on while the message was up";
  testsupport::closeWindow(message);
  std::optional<int> status = launcher->wait(30s);
  ASSERT_TRUE(status.has_value()) << "the launcher waited for the user after a fatal failure";
  EXPECT_NE(*status, 0);
  EXPECT_EQ(launcher->out(), launcherText(CHECKING));
  EXPECT_NE(launcher->err().find("version.dat"), std::string::npos) << launcher->err();
}

TEST_F(LauncherEndToEnd, AnUpdateServerWhoseCertificateNothingTrustsGetsNoRequest) {
  // A certificate for the right name, signed by nobody the system's store holds.
  ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                        " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem"
                        " 2>/dev/null"),
            0);
  testsupport::LoopbackServer secure(std::make_unique<httplib::SSLServer>("cert.pem", "key.pem"));
  std::atomic<int> requests{0};
  secure.server().Get(R"(/downloads/(.+))", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("0,Corvin Hollow,127.0.0.1,0,0,1\n", "text/plain");
  });
  secure.start();

  auto launcher = start("https://127.0.0.1:" + std::to_string(secure.port()) + "/downloads/");
  // The registry window is shown before the list's message; Wine may put a window on the screen
  // a moment before its title, so the untitled one is looked for only once the registry is seen.
  ASSERT_FALSE(testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE).empty())
      << launcher->err();
  std::string message = testsupport::waitForWindow(launcher->pid(), "");
  ASSERT_FALSE(message.empty()) << launcher->err();
  testsupport::closeWindow(message);
  const std::optional<int> status = launcher->wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(launcher->out(), launcherText(CHECKING));
  EXPECT_NE(launcher->err().find("version.dat"), std::string::npos) << launcher->err();
  EXPECT_EQ(requests, 0) << "a request went to a server that proved nothing";
}

TEST_F(LauncherEndToEnd, ConnectStartsTheClientWithTheChosenServerWhileTheWindowIsHidden) {
  // The client notes its arguments, and whether the registry window is on the screen meanwhile.
  if (const auto client = testsupport::otherSystemClient()) {
    std::filesystem::copy_file(*client, "game/talvori.bin");
  } else {
    writeFile("game/talvori.bin",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > args.txt\n"
              "xdotool search --onlyvisible --name '^" +
                  std::string(REGISTRY_TITLE) +
                  "$' >/dev/null"
                  " && echo shown > window.txt || echo hidden > window.txt\n");
    chmod("game/talvori.bin", 0755);
  }

  auto launcher = start(release.base());
  std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();
  ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));

  // Choose the second row (click the first, whose top is at the same place whatever the rows'
  // height on the system, then go down one), then press Connect through its mnemonic.
  std::string click = "xdotool mousemove --window " + registry +
                      " 40 6 click 1 sleep 0.3 key Down sleep 0.3 key alt+c";
  ASSERT_EQ(std::system(click.c_str()), 0);
  ASSERT_TRUE(waitUntil([] { return std::filesystem::exists("game/window.txt"); }))
      << launcher->err();
  EXPECT_EQ(readFile("game/args.txt"), "mcache\n127.0.0.2\n1\n");
  EXPECT_EQ(readFile("game/window.txt"), "hidden\n");
  EXPECT_TRUE(waitUntil([&] { return !windowsTitled(launcher->pid(), REGISTRY_TITLE).empty(); }))
      << "the window did not come back after the client ended";

  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
}

TEST_F(LauncherEndToEnd, AStaleFileWhoseDownloadFailsItsCheckIsFetchedAgainAndPlaced) {
  release.publish("readme.txt", "Welcome to Talvori\n");
  release.spoilOnce("readme.txt", "Welcome to Talvor!\n");
  writeFile("game/readme.txt", "an old readme\n");

  EXPECT_EQ(runToTheEnd().out, launcherText(std::string(CHECKING) +
                                            "Updating file: readme.txt\n"
                                            "Error found; re-doing!\n"
                                            "MD5 Got: " +
                                            md5Of("Welcome to Talvor!\n") +
                                            " ; Wanted:  " + md5Of("Welcome to Talvori\n") +
                                            "\n"
                                            "Updating file: readme.txt\nOK!\nAll Done!\n"));
  EXPECT_EQ(readFile("game/readme.txt"), "Welcome to Talvori\n");
  EXPECT_EQ(release.requests("readme.txt"), 2);
  EXPECT_EQ(testsupport::temporariesIn("game"), std::vector<std::string>{});
}

// A run ended during a download keeps what arrived; the next run asks only for the rest.
TEST_F(LauncherEndToEnd, ADownloadKeptByARunEndedMidFileIsContinuedByTheNextRun) {
  const std::string big = testsupport::patterned(std::size_t{2} << 20, 7);
  release.publish("big.pak", big);
  release.cutOnce("big.pak", std::size_t{1} << 20);

  auto launcher = start(release.base());
  const std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();
  // The writer behind the download stores what arrived in pieces of a quarter MiB.
  const auto keptSize = [] {
    const std::vector<std::string> kept = testsupport::keptDownloadsIn("game");
    return kept.size() == 1 ? std::filesystem::file_size(std::filesystem::path("game") / kept[0])
                            : 0;
  };
  ASSERT_TRUE(waitUntil([&] { return keptSize() >= (std::size_t{256} << 10); }))
      << launcher->out() << launcher->err();
  testsupport::closeWindow(registry);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  EXPECT_EQ(launcher->out(), launcherText(std::string(CHECKING) + "Updating file: big.pak\n"));
  EXPECT_FALSE(std::filesystem::exists("game/big.pak"));
  const std::vector<std::string> kept = testsupport::keptDownloadsIn("game");
  ASSERT_EQ(kept.size(), 1u);
  const std::string held = readFile(std::filesystem::path("game") / kept[0]);
  ASSERT_TRUE(!held.empty() && held.size() <= (std::size_t{1} << 20)) << held.size();
  EXPECT_TRUE(big.starts_with(held)) << "the kept download is not what arrived";

  release.forgetRequests();
  EXPECT_EQ(runToTheEnd().out,
            launcherText(std::string(CHECKING) + "Updating file: big.pak\nOK!\nAll Done!\n"));
  EXPECT_EQ(release.ranges("big.pak"),
            std::vector<std::string>{"bytes=" + std::to_string(held.size()) + "-"});
  EXPECT_TRUE(readFile("game/big.pak") == big) << "big.pak is not the published file";
  EXPECT_EQ(testsupport::temporariesIn("game"), std::vector<std::string>{});
}

// The list shows the rows of the servers.dat just fetched (not the one stored before), then the
// private servers, then "Other Server...": Connect on a row starts the client with that row's
// address and last field.
TEST_F(LauncherEndToEnd, TheListShowsTheFetchedServersThenThePrivateOnes) {
  if (const auto client = testsupport::otherSystemClient()) {
    std::filesystem::copy_file(*client, "game/talvori.bin");
  } else {
    writeFile("game/talvori.bin",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\necho done > window.txt\n");
    chmod("game/talvori.bin", 0755);
  }
  writeFile("game/servers.dat", "0,An Old Server,127.0.0.9,0,0,9\n");
  writeFile("game/customservers.ini", "0,My Own,127.0.0.8,0,0,8\n");
  release.put("servers.dat",
              "0,Corvin Hollow,127.0.0.1,0,0,1\n0,Ashmere Reach,127.0.0.2,0,0,2\n"
              "0,Dunmoor,127.0.0.3,0,0,3\n");

  // Under Wine on a bare display the window shown again after the client takes no keys; a window
  // manager gives it the focus back, as the desktop does.
  testsupport::WindowManager manager;
  auto launcher = start(release.base());
  const std::string registry = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(registry.empty()) << launcher->err();
  ASSERT_TRUE(waitUntil([&] { return launcher->out().find("All Done!") != std::string::npos; }));

  // From the first row (clicked at its top, the same place whatever the rows' height), keys
  // that go to a row; "End Up" is the row above "Other Server...".
  const struct {
    const char* keys;
    const char* args;
  } rows[] = {
      {"Home", "mcache\n127.0.0.1\n1\n"},
      {"Down Down", "mcache\n127.0.0.3\n3\n"},
      {"Down Down Down", "mcache\n127.0.0.8\n8\n"},
      {"End Up", "mcache\n127.0.0.8\n8\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keys);
    std::filesystem::remove("game/window.txt");
    // Shown again after the client, the window may be another one of the display's (Wine).
    const std::string window = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
    ASSERT_FALSE(window.empty()) << "the window did not come back after the client ended";
    const std::string keys = "xdotool mousemove --window " + window +
                             " 40 6 click 1 sleep 0.3 key " + row.keys + " sleep 0.3 key alt+c";
    ASSERT_EQ(std::system(keys.c_str()), 0);
    ASSERT_TRUE(waitUntil([] { return std::filesystem::exists("game/window.txt"); }))
        << launcher->err();
    EXPECT_EQ(readFile("game/args.txt"), row.args);
  }

  const std::string shown = testsupport::waitForWindow(launcher->pid(), REGISTRY_TITLE);
  ASSERT_FALSE(shown.empty());
  testsupport::closeWindow(shown);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
}

}  // namespace
