// The Linux start script (demo/linux/brannix.sh) and patch script (demo/linux/patch.bat, the
// fixed name) as a player's desktop runs them: a launcher that hands off is replaced by its
// successor, which is started once; a failure's report is kept and shown; the desktop entry
// starts the script in its own folder. With stand-ins for the launcher, and with the real one
// against a loopback update server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::windowsTitled;
using testsupport::writeFile;

const fs::path SCRIPTS = START_SCRIPTS;

// A stand-in for a launcher: notes "NAME ARGUMENTS" in runs.txt, runs `then` and ends with
// `status`.
std::string standIn(const std::string& name, int status, const std::string& then = "") {
  return "#!/bin/sh\necho \"" + name + " $*\" >> runs.txt\n" + then + "\nexit " +
         std::to_string(status) + "\n";
}

// The process that runs the program file `program` now, if one does.
std::optional<pid_t> runningProgram(const fs::path& program) {
  const fs::path wanted = fs::canonical(program);
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == wanted) return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

// The one visible window titled `title` of a process running `program`, once it is on the
// screen; empty when none came within `timeout`.
std::string waitForWindowOf(const fs::path& program, const std::string& title,
                            std::chrono::milliseconds timeout) {
  std::string found;
  waitUntil(
      [&] {
        const std::optional<pid_t> pid = runningProgram(program);
        const std::vector<std::string> windows =
            pid ? windowsTitled(*pid, title) : std::vector<std::string>{};
        found = windows.size() == 1 ? windows.front() : "";
        return !found.empty();
      },
      timeout);
  return found;
}

void writeProgram(const fs::path& path, const std::string& bytes) {
  writeFile(path, bytes);
  fs::permissions(path, fs::perms::owner_all);
}

class StartScript : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    fs::create_directory("game");
    for (const char* name : {"brannix.sh", "brannix.desktop"}) {
      fs::copy_file(SCRIPTS / name, game / name);
    }
  }

  // Runs the start script as the desktop does (no execute bit needed) and returns its status.
  std::optional<int> start(const std::vector<std::string>& arguments = {},
                           const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv{"/bin/sh", "brannix.sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess script(argv, game, env);
    return script.wait(60s);
  }

  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::string all = fs::exists(game / "runs.txt") ? readFile(game / "runs.txt") : "";
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  const fs::path game = "game";
};

// A stale launcher ends with status 1, having fetched its successor as patch.bin and the patch
// script: the patch script puts patch.bin in its place and starts it, with the same arguments,
// once. A successor that hands off again is not patched again (no loop); a status 1 without both
// hand-off files (no display, for one) runs no patch script.
TEST_F(StartScript, AStaleLauncherIsReplacedByItsSuccessorStartedOnce) {
  const std::string patchScript = readFile(SCRIPTS / "patch.bat");
  const struct {
    const char* label;
    std::string successor;  // patch.bin
    bool writesScript;      // the old launcher writes patch.bat too
    int status;             // of the start script
    std::vector<std::string> runs;
  } cases[] = {
      {"SuccessorEnds", standIn("new", 0), true, 0, {"old --verify", "new --verify"}},
      {"SuccessorFails",
       standIn("new", 2),
       true,
       2,
       {"old --verify", "new --verify", "new --report brannix-errors.log"}},
      {"SuccessorHandsOffAgain",
       standIn("new", 1, "cp brannix.exe patch.bin; cp " + (SCRIPTS / "patch.bat").string() + " ."),
       true,
       1,
       {"old --verify", "new --verify"}},
      {"NoPatchScript", standIn("new", 0), false, 1, {"old --verify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"patch.bin", "patch.bat", "runs.txt"}) fs::remove(game / name);
    writeFile("successor", c.successor);
    const std::string handOff = "cp ../successor patch.bin; chmod 700 patch.bin" +
                                std::string(c.writesScript ? "; cp ../script patch.bat" : "");
    writeFile("script", patchScript);
    const std::string old = standIn("old", 1, handOff);
    writeProgram(game / "brannix.exe", old);

    EXPECT_EQ(start({"--verify"}), c.status);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(readFile(game / "brannix.exe"), c.writesScript ? c.successor : old);
    EXPECT_EQ(fs::exists(game / "patch.bin"), !c.writesScript || c.status == 1);
  }
}

// Hand-off files that an earlier run left (its patch script could not put patch.bin in place)
// are not this run's: a status 1 of a launcher that fetched nothing (no display, say) patches
// nothing, and the leftover successor is not put in place.
TEST_F(StartScript, HandOffFilesOfAnEarlierRunAreNotTakenForThisRuns) {
  writeFile(game / "patch.bin", standIn("leftover", 0));
  fs::copy_file(SCRIPTS / "patch.bat", game / "patch.bat");
  const std::string old = standIn("old", 1);
  writeProgram(game / "brannix.exe", old);

  EXPECT_EQ(start(), 1);
  EXPECT_EQ(runs(), std::vector<std::string>{"old "});
  EXPECT_EQ(readFile(game / "brannix.exe"), old);
  EXPECT_FALSE(fs::exists(game / "patch.bin"));
}

// Standard error of the launcher goes to brannix-errors.log, the last run's and its last 64 KiB
// only; after a failure (a status other than 0 and 1) the start script shows it with
// "brannix.exe --report", unless a termination signal ended it. Standard output stays where it
// was.
TEST_F(StartScript, KeepsTheLastRunsStandardErrorBoundedAndShowsItAfterAFailure) {
  const struct {
    const char* label;
    int status;
    bool reported;
  } cases[] = {{"Failure", 2, true},
               {"Crash", 134, true},
               {"Normal", 0, false},
               {"HandOffWithoutFiles", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(game / "runs.txt");
    writeFile(game / "brannix-errors.log", "the run before\n");
    // 100 KiB of numbered lines on standard error, one line on standard output.
    writeProgram(game / "brannix.exe",
                 standIn("launcher", c.status,
                         "[ \"$1\" = --report ] && exit 0\necho out\n"
                         "i=0; while [ $i -lt 10240 ]; do printf 'line %05d\\n' $i >&2; "
                         "i=$((i+1)); done"));
    ChildProcess script({"/bin/sh", "brannix.sh"}, game);
    EXPECT_EQ(script.wait(60s), c.status);
    EXPECT_EQ(script.out(), "out\n");
    const std::string log = readFile(game / "brannix-errors.log");
    EXPECT_EQ(log.size(), 65536u);
    EXPECT_TRUE(log.ends_with("line 10239\n")) << log.substr(log.size() - 20);
    std::vector<std::string> expected{"launcher "};
    if (c.reported) expected.push_back("launcher --report brannix-errors.log");
    EXPECT_EQ(runs(), expected);
  }
}

// The scripts find their folder from the path they were started by, whatever its name: blanks
// and quotes, a leading dash, a line end at its end; started by a relative path and from "/".
TEST_F(StartScript, FindsItsFolderWhateverItsName) {
  const std::string successor = standIn("new", 0);
  writeFile("successor", successor);
  writeFile("script", readFile(SCRIPTS / "patch.bat"));
  for (const std::string folder : {"Talvori's \"game\" $HOME", "-game", "game\n"}) {
    for (const bool absolute : {false, true}) {
      SCOPED_TRACE(folder + (absolute ? " from /" : " relative"));
      fs::remove_all(folder);
      fs::create_directory(folder);
      fs::copy_file(SCRIPTS / "brannix.sh", fs::path(folder) / "brannix.sh");
      writeProgram(fs::path(folder) / "brannix.exe",
                   standIn("old", 1,
                           "cp ../successor patch.bin; chmod 700 patch.bin; "
                           "cp ../script patch.bat"));
      ChildProcess script(
          absolute ? std::vector<std::string>{"/bin/sh", (dir / folder / "brannix.sh").string()}
                   : std::vector<std::string>{"/bin/sh", "--", folder + "/brannix.sh"},
          absolute ? fs::path("/") : dir);
      EXPECT_EQ(script.wait(60s), 0) << script.err();
      EXPECT_EQ(
          fs::exists(fs::path(folder) / "runs.txt") ? readFile(fs::path(folder) / "runs.txt") : "",
          "old \nnew \n");
      EXPECT_EQ(readFile(fs::path(folder) / "brannix.exe"), successor);
    }
  }
}

// Where the log cannot be made in the game folder (its name is taken by a folder, or the folder
// is read-only), the launcher still runs to its own end, and a failure's report is still shown,
// from a temporary log that does not stay.
TEST_F(StartScript, ALogThatCannotBeMadeThereStopsNothing) {
  fs::create_directory(game / "brannix-errors.log");
  fs::create_directory("tmp");
  for (const int status : {0, 2}) {
    SCOPED_TRACE(status);
    for (const char* name : {"runs.txt", "shown.txt"}) fs::remove(game / name);
    writeProgram(game / "brannix.exe",
                 "#!/bin/sh\n[ \"$1\" = --report ] && { cat \"$2\" > shown.txt; exit 0; }\n" +
                     standIn("launcher", status, "echo err >&2; echo after >> runs.txt"));
    ChildProcess script({"/bin/sh", "brannix.sh"}, game, {{"TMPDIR", (dir / "tmp").string()}});
    EXPECT_EQ(script.wait(60s), status) << script.err();
    EXPECT_EQ(runs(), (std::vector<std::string>{"launcher ", "after"}));
    EXPECT_EQ(fs::exists(game / "shown.txt") ? readFile(game / "shown.txt") : "",
              status == 0 ? "" : "err\n");
    EXPECT_TRUE(fs::is_empty("tmp"));
  }
}

// A launcher that cannot run at all (its interpreter or a library missing) cannot show its own
// report: a dialog tool of the desktop shows the log, the first of zenity, kdialog and xmessage
// that is there.
TEST_F(StartScript, AReportTheLauncherCannotShowIsShownByADialogTool) {
  writeProgram(game / "brannix.exe", "#!/nonexistent/interpreter\n");
  const struct {
    std::vector<std::string> tools;
    std::string shown;
  } cases[] = {
      {{"xmessage"}, "xmessage -file brannix-errors.log"},
      {{"kdialog", "xmessage"}, "kdialog --title Talvori --textbox brannix-errors.log"},
      {{"zenity", "kdialog", "xmessage"},
       "zenity --text-info --title=Talvori --filename=brannix-errors.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::remove_all("bin");
    fs::create_directory("bin");
    for (const std::string& tool : c.tools) {
      writeProgram(fs::path("bin") / tool,
                   "#!/bin/sh\necho \"" + tool + " $*\" >> " + (dir / "shown.txt").string() + "\n");
    }
    fs::remove("shown.txt");
    ChildProcess script({"/bin/sh", "brannix.sh"}, game,
                        {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(script.wait(60s), 127) << script.err();
    EXPECT_EQ(fs::exists("shown.txt") ? readFile("shown.txt") : "", c.shown + "\n");
    EXPECT_NE(readFile(game / "brannix-errors.log").find("brannix.exe"), std::string::npos);
  }
}

// The patch script puts patch.bin in place only once the old launcher no longer runs from its
// folder, and then starts the start script again.
TEST_F(StartScript, ThePatchScriptWaitsForTheOldLauncherToEnd) {
  fs::copy_file("/bin/sleep", game / "brannix.exe");
  ChildProcess old({(dir / game / "brannix.exe").string(), "2"}, game);
  ASSERT_TRUE(waitUntil([&] { return runningProgram(game / "brannix.exe").has_value(); }));
  writeProgram(game / "patch.bin", standIn("new", 0));
  fs::copy_file(SCRIPTS / "patch.bat", game / "patch.bat");
  ChildProcess patch({"/bin/sh", "patch.bat"}, game);
  EXPECT_EQ(patch.wait(60s), 0) << patch.err();
  EXPECT_FALSE(old.running()) << "patch.bin was put in place while the old launcher ran";
  EXPECT_EQ(runs(), std::vector<std::string>{"new "});
}

// A desktop may start it with standard output and standard error closed: the launcher still runs,
// and its standard error still reaches the log.
TEST_F(StartScript, RunsWithItsOutputClosed) {
  writeProgram(game / "brannix.exe", standIn("launcher", 0, "echo out; echo err >&2"));
  ChildProcess script({"/bin/sh", "-c", "exec sh brannix.sh >&- 2>&-"}, game);
  EXPECT_EQ(script.wait(60s), 0) << script.err();
  EXPECT_EQ(runs(), std::vector<std::string>{"launcher "});
  EXPECT_EQ(readFile(game / "brannix-errors.log"), "err\n");
}

// The desktop entry, started as a file manager or a menu starts it, from any working directory,
// runs the start script in the entry's folder, also when its path holds blanks and quotes.
TEST_F(StartScript, TheDesktopEntryRunsTheScriptInItsOwnFolder) {
  const fs::path odd = dir / "Talvori's \"game\" $HOME";
  fs::rename(game, odd);
  writeProgram(odd / "brannix.exe", standIn("launcher", 0, "pwd -P > where.txt"));
  ChildProcess launch({DESKTOP_LAUNCH, (odd / "brannix.desktop").string()}, "/");
  EXPECT_EQ(launch.wait(20s), 0) << launch.err();
  EXPECT_TRUE(waitUntil([&] { return fs::exists(odd / "where.txt"); }));
  EXPECT_EQ(readFile(odd / "where.txt"), fs::canonical(odd).string() + "\n");
}

// The real launcher, an old release's, against a loopback update server whose release has a new
// launcher with a patch from the old one (made by the manifest tool) and the Linux patch script:
// the start script runs the old launcher, which hands off having fetched the patch only, then the
// patch script, then the new launcher, which finds itself current, runs its pass and rests.
class StartScriptRelease : public StartScript {
 protected:
  void SetUp() override {
    StartScript::SetUp();
    const std::string driver = readFile(LAUNCHER_DRIVER);
    // Two releases of the launcher: a program with other bytes after its end still runs.
    oldLauncher = driver + "\nrelease 1\n";
    newLauncher = driver + "\nrelease 2 of the launcher\n";
    fs::create_directories("releases/1");
    fs::create_directories("releases/2");
    writeFile("releases/1/brannix.exe", oldLauncher);
    writeFile("releases/2/brannix.exe", newLauncher);
    fs::copy_file(SCRIPTS / "patch.bat", "releases/2/patch.bat");
    fs::copy_file(SCRIPTS / "brannix.sh", "releases/2/brannix.sh");
    writeFile("releases/2/servers.dat", "0,Corvin Hollow,127.0.0.1,0,0,1\n");
    ChildProcess tool({MANIFEST_TOOL, "--previous", "releases/1", "releases/2"}, dir);
    EXPECT_EQ(tool.wait(120s), 0) << tool.err();
    writeFile("releases/2/version.dat", tool.out());

    server.server().set_mount_point("/downloads", "releases/2");
    server.server().set_logger([this](const httplib::Request& request, const httplib::Response&) {
      std::lock_guard lock(m_mutex);
      m_asked.push_back(request.path);
    });
    server.start();
    writeProgram(game / "brannix.exe", oldLauncher);
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }
  std::map<std::string, std::optional<std::string>> env() {
    return {{"BRANNIX_TEST_UPDATE_URL", server.url("/downloads/")},
            {"BRANNIX_TEST_ROUTE_OUTPUT", "0"}};
  }

  std::string oldLauncher, newLauncher;
  testsupport::LoopbackServer server;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_asked;
};

TEST_F(StartScriptRelease, ReplacesTheLauncherWithItsPatchedSuccessorWhichRunsAndRests) {
  ASSERT_NE(readFile("releases/2/version.dat").find("brannix.exe,"), std::string::npos);
  ASSERT_NE(readFile("releases/2/version.dat").find(",patch="), std::string::npos)
      << "the manifest tool made no patch of the launcher";
  ChildProcess script({"/bin/sh", "brannix.sh"}, game, env());

  ASSERT_TRUE(waitUntil([&] { return script.out().find("All Done!") != std::string::npos; }, 60s))
      << script.out() << readFile(game / "brannix-errors.log");
  const std::string registry =
      waitForWindowOf(game / "brannix.exe", testsupport::REGISTRY_TITLE, 20s);
  EXPECT_FALSE(registry.empty()) << "the new launcher shows no registry window";
  // The old launcher's pass up to the hand-off, then the new one's whole pass.
  EXPECT_EQ(script.out(), std::string(testsupport::CHECKING) +
                              "This updater is out of date. Please redownload it from the "
                              "website at www.talvori.example\n \n" +
                              testsupport::CHECKING + "All Done!\n");
  EXPECT_TRUE(readFile(game / "brannix.exe") == newLauncher);
  EXPECT_FALSE(fs::exists(game / "patch.bin"));
  EXPECT_TRUE(script.running()) << "the new launcher did not rest";
  if (!registry.empty()) testsupport::closeWindow(registry);
  EXPECT_EQ(script.wait(20s), 0) << readFile(game / "brannix-errors.log");

  // The launcher came as its patch; the whole file was never asked for.
  const std::vector<std::string> requests = asked();
  EXPECT_EQ(std::ranges::count(requests, "/downloads/brannix.exe"), 0);
  EXPECT_EQ(std::ranges::count_if(requests,
                                  [](const std::string& path) {
                                    return path.starts_with("/downloads/brannix-patches/");
                                  }),
            1);
  EXPECT_EQ(readFile(game / "brannix-errors.log"), "");
}

// A failure of the real launcher (the manifest cannot be stored): the start script shows its
// report in a message box (empty caption), then ends with the launcher's status.
TEST_F(StartScriptRelease, AFailureIsShownToThePlayerInAMessageBox) {
  writeProgram(game / "brannix.exe", newLauncher);
  fs::create_directory(game / "version.dat");
  ChildProcess script({"/bin/sh", "brannix.sh"}, game, env());
  const std::string box = waitForWindowOf(game / "brannix.exe", "", 60s);
  ASSERT_FALSE(box.empty()) << "no message box; the log: " << readFile(game / "brannix-errors.log");
  EXPECT_TRUE(script.running());
  EXPECT_NE(readFile(game / "brannix-errors.log").find("version.dat"), std::string::npos);
  testsupport::closeWindow(box);
  EXPECT_EQ(script.wait(20s), 2);
}

}  // namespace
