#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "updater/manifest/block_index.h"
#include "updater/manifest/listed_file.h"
#include "updater/manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::fileLine;
using testsupport::noise;
using testsupport::writeFile;

// A serial of the tool's own form, so that it draws no warning.
const std::string SERIAL = "20261201093000";
// Reads SERIAL while the program starts up, which works because objects of one source file are
// initialised in the order of their definition. SERIAL has to stay above this line.
const std::string RELEASE_LINE = "#brannix serial=" + SERIAL + "\n";

// The tool's output with the expiry of its release line, which it dates from now, left out; the
// expiry itself is checked where the release tools are.
std::string undated(const std::string& out) {
  constexpr std::string_view EXPIRES = " expires=";
  const std::size_t at = out.find(EXPIRES);
  if (!out.starts_with("#brannix serial=") || at > out.find('\n')) return out;
  return out.substr(0, at) +
         out.substr(at + EXPIRES.size() + std::string_view("YYYY-MM-DDTHH:MM:SSZ").size());
}

class ManifestTool : public testsupport::InTempDir {
 protected:
  // Starts the tool and returns at once. The caller has to wait() on the child before it compares
  // the output.
  ChildProcess run() { return ChildProcess({MANIFEST_TOOL, "--serial", SERIAL, "release"}, dir); }
};

TEST_F(ManifestTool, ListsEveryFileWithItsDigestInAStableOrder) {
  fs::create_directories("release/maps/north");
  const std::map<std::string, std::string> files = {{"talvori.bin", "client"},
                                                    {"maps/north/ice.map", "ice"},
                                                    {" read me ", "padded name"},
                                                    {"Brannix.exe", ""}};
  for (const auto& [name, bytes] : files) writeFile("release/" + name, bytes);
  writeFile("release/version.dat", "an older manifest");
  writeFile("release/version.dat.sig", "its signature");
  ChildProcess tool = run();
  ASSERT_EQ(tool.wait(20s), 0) << tool.err();
  auto line = [&](const std::string& name) { return fileLine(name, files.at(name)); };
  EXPECT_EQ(undated(tool.out()), RELEASE_LINE + line(" read me ") + line("Brannix.exe") +
                                     line("maps/north/ice.map") + line("talvori.bin"));
}

TEST_F(ManifestTool, EarlierReleasesGivePatchesThatTheZstdCommandApplies) {
  const std::string v1 = noise(300'000, 1);
  std::string v2 = v1, v3 = v1;
  v2.replace(1000, 500, noise(500, 2));
  v3.replace(1000, 500, noise(500, 2));
  v3.replace(200'000, 2000, noise(2000, 3));
  const std::map<std::string, std::map<std::string, std::string>> releases = {
      {"v1", {{"pack.bin", v1}, {"same.txt", "same"}, {"redone.bin", noise(10'000, 4)}}},
      {"v2", {{"pack.bin", v2}, {"same.txt", "same"}, {"old.txt", "gone now"}}},
      // the earlier release with pack.bin as v1 again: no second patch for the same content
      {"v2b", {{"pack.bin", v1}}},
      {"release",
       {{"pack.bin", v3}, {"same.txt", "same"}, {"redone.bin", noise(10'000, 5)}, {"new", "n"}}},
  };
  for (const auto& [release, files] : releases) {
    fs::create_directories(release);
    for (const auto& [name, bytes] : files) writeFile(release + "/" + name, bytes);
  }
  ChildProcess tool({MANIFEST_TOOL, "--serial", SERIAL, "--previous", "v1", "--previous", "v2",
                     "--previous", "v2b", "release"},
                    dir);
  ASSERT_EQ(tool.wait(60s), 0) << tool.err();

  // Only pack.bin changed little enough for a patch: one from each earlier content.
  std::vector<std::string> patches;
  std::string fields;
  for (const std::string& old : {v1, v2}) {
    const std::string patch = "release/brannix-patches/" + testsupport::md5Of(v3) + "-" +
                              testsupport::md5Of(old) + ".zst";
    ASSERT_TRUE(fs::exists(patch)) << patch;
    const std::string bytes = testsupport::readFile(patch);
    EXPECT_LT(bytes.size(), 10'000U);
    fields += ",patch=" + testsupport::md5Of(old) + ":" + std::to_string(bytes.size()) + ":" +
              testsupport::sha256Of(bytes);
    patches.push_back(patch);
  }
  std::string packLine = fileLine("pack.bin", v3);
  packLine.insert(packLine.size() - 1, fields);
  EXPECT_EQ(undated(tool.out()), RELEASE_LINE + fileLine("new", "n") + packLine +
                                     fileLine("redone.bin", noise(10'000, 5)) +
                                     fileLine("same.txt", "same"));
  EXPECT_EQ(
      std::distance(fs::directory_iterator("release/brannix-patches"), fs::directory_iterator()),
      2);
  // Each patch kept, in the manifest's order; none for redone.bin, whose patch was not worth it.
  std::string report;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    report += "brannix-manifest: patch for \"pack.bin\" from " +
              testsupport::md5Of(i == 0 ? v1 : v2) + ": " +
              std::to_string(fs::file_size(patches[i])) + " bytes\n";
  }
  EXPECT_EQ(tool.err(), report);

  // What an operator checks a release with.
  const std::map<std::string, std::string> olds = {{patches[0], "v1/pack.bin"},
                                                   {patches[1], "v2/pack.bin"}};
  for (const auto& [patch, old] : olds) {
    SCOPED_TRACE(patch);
    ChildProcess zstd({"/usr/bin/zstd", "-q", "-d", "--long=31", "--patch-from=" + old, patch, "-o",
                       "rebuilt", "-f"},
                      dir);
    ASSERT_EQ(zstd.wait(60s), 0) << zstd.err();
    EXPECT_TRUE(testsupport::readFile("rebuilt") == v3);
  }

  // Without earlier releases: no patch fields, no report, and the patch folder is never listed.
  ChildProcess plain = run();
  ASSERT_EQ(plain.wait(20s), 0) << plain.err();
  EXPECT_EQ(undated(plain.out()), RELEASE_LINE + fileLine("new", "n") + fileLine("pack.bin", v3) +
                                      fileLine("redone.bin", noise(10'000, 5)) +
                                      fileLine("same.txt", "same"));
  EXPECT_EQ(plain.err(), "");

  // An earlier release with the same contents: nothing to patch, nothing reported.
  ChildProcess unchanged({MANIFEST_TOOL, "--serial", SERIAL, "--previous", "release", "release"},
                         dir);
  ASSERT_EQ(unchanged.wait(20s), 0) << unchanged.err();
  EXPECT_EQ(undated(unchanged.out()), undated(plain.out()));
  EXPECT_EQ(unchanged.err(), "");
}

TEST_F(ManifestTool, WritesABlockIndexOfEveryFileOfAMebibyteOrMoreAndListsIt) {
  const std::string big = noise((std::size_t{1} << 20) + 5, 41);
  const std::string small = noise((std::size_t{1} << 20) - 1, 42);
  fs::create_directories("release/maps");
  writeFile("release/big.bin", big);
  writeFile("release/maps/copy.bin", big);  // the same content: the same index, written once
  writeFile("release/small.bin", small);
  // Named by its absolute path: the block folder is made however the release is named.
  ChildProcess tool({MANIFEST_TOOL, "--serial", SERIAL, fs::absolute("release").string()}, dir);
  ASSERT_EQ(tool.wait(60s), 0) << tool.err();
  EXPECT_EQ(tool.err(), "");

  const std::string sha256 = testsupport::sha256Of(big);
  const std::string name = "release/" + updater::blockIndexName(sha256);
  ASSERT_EQ(name, "release/brannix-blocks/" + sha256 + ".idx");
  const std::string index = testsupport::readFile(name);
  EXPECT_EQ(
      std::distance(fs::directory_iterator("release/brannix-blocks"), fs::directory_iterator()), 1);
  const updater::BlockIndex read =
      updater::readBlockIndex(index, {index.size(), big.size(), sha256});
  EXPECT_EQ(read.blockSize, updater::blockSizeFor(big.size()));
  EXPECT_EQ(read.blocks.size(), 257u);  // 256 blocks of 4 KiB and one of 5 bytes

  const std::string field =
      ",blocks=" + std::to_string(index.size()) + ":" + testsupport::sha256Of(index);
  auto withField = [&](const std::string& file) {
    std::string line = fileLine(file, big);
    return line.insert(line.size() - 1, field);
  };
  EXPECT_EQ(undated(tool.out()), RELEASE_LINE + withField("big.bin") + withField("maps/copy.bin") +
                                     fileLine("small.bin", small));

  // The launcher reads the line as it reads it without the field, and finds the field.
  const std::string line = withField("big.bin");
  const updater::ManifestLine parsed = updater::parseLine(line);
  EXPECT_FALSE(parsed.problem);
  EXPECT_EQ(parsed.md5, testsupport::md5Of(big));
  EXPECT_EQ(parsed.size, big.size());
  EXPECT_EQ(parsed.sha256, sha256);
  const std::optional<updater::BlocksField> blocks = updater::findBlocksField(line);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size, index.size());

  // Made again over the release, the index folder is not listed and the index is the same.
  ChildProcess again = run();
  ASSERT_EQ(again.wait(60s), 0) << again.err();
  EXPECT_EQ(again.out(), tool.out());
  EXPECT_TRUE(testsupport::readFile(name) == index);
}

TEST_F(ManifestTool, LeavesOutWhatIsPublishedBesideTheGameFilesOnlyAtTheTop) {
  struct Case {
    std::string name;  // made at the top of the release and under maps/
    bool listedAtTop;
  };
  const Case cases[] = {
      {"version.dat", false},
      {"version.dat.sig", false},
      {"servers.dat", false},
      {"servers.dat.sig", false},
      {"brannix-patches/0123.zst", false},
      {"brannix-blocks/0123.idx", false},
      // names that only begin like them are game files
      {"servers.dat.bak", true},
      {"servers.dat.sig.old", true},
      {"version.dat2", true},
      {"brannix-patches2/0123.zst", true},
      {"brannix-blocks2/0123.idx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("release");
    for (const fs::path folder : {"release", "release/maps"}) {
      fs::create_directories((folder / c.name).parent_path());
    }
    writeFile("release/" + c.name, "top");
    writeFile("release/maps/" + c.name, "below");
    writeFile("release/kept.dat", "kept");
    ChildProcess tool = run();
    ASSERT_EQ(tool.wait(20s), 0) << tool.err();
    std::map<std::string, std::string> files{{"kept.dat", "kept"}, {"maps/" + c.name, "below"}};
    if (c.listedAtTop) files[c.name] = "top";
    std::string manifest = RELEASE_LINE;
    for (const auto& [name, bytes] : files) manifest += fileLine(name, bytes);
    EXPECT_EQ(undated(tool.out()), manifest);
    EXPECT_EQ(tool.err(), "");
  }
}

TEST_F(ManifestTool, RefusesNamesTheLauncherCannotHandle) {
  // A comma separates the fields of a manifest line and a newline ends it, so such names would
  // change how the line reads. The hex escape stops at "[", which is no hex digit, so the last
  // name holds a single escape byte.
  for (const char* name : {"a,b.dat", "back\\slash.dat", "line\nend.dat", "esc\x1b[2J.dat"}) {
    SCOPED_TRACE(name);
    // Rebuilt for each name; otherwise the bad file of an earlier round would cause the refusal
    // and hide a name the tool accepts.
    fs::remove_all("release");
    fs::create_directory("release");
    // A file the tool could list. With it, empty output shows that nothing is printed before all
    // names have been checked.
    writeFile("release/good.dat", "fine");
    writeFile(std::string("release/") + name, "x");
    ChildProcess tool = run();
    EXPECT_EQ(tool.wait(20s), 1);
    EXPECT_EQ(tool.out(), "") << "a partial manifest was written";
    EXPECT_NE(tool.err().find("cannot list"), std::string::npos) << tool.err();
  }
}

// The tool and the pass read names by one rule: every name the tool lists, the pass works on,
// and every name the tool refuses, the pass skips without asking for it.
TEST_F(ManifestTool, ListsExactlyTheNamesThePassWorksOn) {
  struct Case {
    std::string name;
    bool listed;
    bool windowsSkips;  // listed, with a warning that launchers on Windows skip it
  };
  const Case cases[] = {
      {"plain.dat", true, false},         {" blanks around ", true, true},
      {"maps/ice.map", true, false},      {"CON.dat", true, true},
      {"trailing.", true, true},          {"quote\"and'.dat", true, true},
      {"\xc3\xbcmlaut.dat", true, false}, {"percent%41.dat", true, false},
      {"back\\slash.dat", false, false},  {"maps\\ice.map", false, false},
      {"ends-in\\", false, false},        {"a,b.dat", false, false},
      {"line\nend.dat", false, false},    {"esc\x1b[2J.dat", false, false},
      {"del\x7f.dat", false, false},      {"tab\t.dat", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("release");
    fs::create_directories("release/maps");
    writeFile("release/good.dat", "fine");
    writeFile("release/" + c.name, "x");
    ChildProcess tool = run();
    EXPECT_EQ(tool.wait(20s), c.listed ? 0 : 1) << tool.err();
    const std::string line = fileLine(c.name, "x");
    EXPECT_EQ(tool.out().find(line) != std::string::npos, c.listed) << tool.out();
    EXPECT_EQ(tool.err().find("launchers on Windows skip it") != std::string::npos, c.windowsSkips)
        << tool.err();
    EXPECT_EQ(updater::nameProblem(c.name).has_value(), !c.listed);
    // A comma ends the name field: such a line names another file.
    if (c.name.find(',') == std::string::npos) {
      const updater::ListedFile task = updater::readListedFile(line);
      EXPECT_EQ(task.usable(), c.listed);
    }
  }
}

// Makes a socket file at `path` (relative, so that the address is short); false when it cannot.
bool makeSocket(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts out zeroed and at most size - 1 bytes are copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  // The socket file was made by bind() and outlives the closed descriptor, so the tool still finds
  // it in the release.
  return bound;
}

// One row of the table below: make() alters a fresh tree and the other fields say how the tool
// must answer. With a status other than 0 the manifest has to be empty, and `listed` plays no
// part.
struct EntryCase {
  const char* label;
  // Makes the entry under test in "release" (which holds kept.dat and maps/ice.map) or
  // beside it (outside/secret.txt); false when this system cannot make it.
  std::function<bool()> make;
  int status;
  std::vector<std::string> listed;  // besides kept.dat and maps/ice.map, when status is 0
  std::string err;                  // the report on standard error, every line
};

TEST_F(ManifestTool, RefusesLinksOutOfTheReleaseAndReportsEverySkippedEntry) {
  const std::string tool = "brannix-manifest: ";
  const std::string outside = ", which leads outside the release directory\n";
  auto link = [](const char* target, const char* name) {
    return [=] {
      fs::create_symlink(target, fs::path("release") / name);
      return true;
    };
  };
  const EntryCase cases[] = {
      {"link to a file outside",
       link("../outside/secret.txt", "secret.txt"),
       1,
       {},
       tool + "cannot list \"secret.txt\": a link to \"../outside/secret.txt\"" + outside},
      {"deep link to a folder outside",
       link("../../outside", "maps/shared"),
       1,
       {},
       tool + "cannot list \"maps/shared\": a link to \"../../outside\"" + outside},
      {"absolute link to a system file",
       link("/etc/passwd", "maps/passwd"),
       1,
       {},
       tool + "cannot list \"maps/passwd\": a link to \"/etc/passwd\"" + outside},
      {"link inside to a link outside",
       [] {
         fs::create_symlink("../outside", "release/out");
         fs::create_symlink("out/secret.txt", "release/via.dat");
         return true;
       },
       1,
       {},
       tool + "cannot list \"out\": a link to \"../outside\"" + outside + tool +
           "cannot list \"via.dat\": a link to \"out/secret.txt\"" + outside},
      {"link to a file inside", link("../kept.dat", "maps/kept.link"), 0, {"maps/kept.link"}, ""},
      {"link to a folder inside",
       link("maps", "current"),
       0,
       {},
       tool + "skipped \"current\": a link to \"maps\", a folder inside the release directory "
              "whose files are listed under their own names\n"},
      {"dangling link",
       link("missing.dat", "gone.dat"),
       0,
       {},
       tool + "skipped \"gone.dat\": a link to \"missing.dat\" that cannot be followed: No such "
              "file or directory\n"},
      {"link to itself",
       link("loop", "loop"),
       0,
       {},
       tool + "skipped \"loop\": a link to \"loop\" that cannot be followed: Too many levels "
              "of symbolic links\n"},
      {"FIFO",
       [] { return ::mkfifo("release/maps/pipe", 0600) == 0; },
       0,
       {},
       tool + "skipped \"maps/pipe\": a FIFO\n"},
      {"link to a FIFO inside",
       [] {
         fs::create_symlink("pipe", "release/pipe.dat");
         return ::mkfifo("release/pipe", 0600) == 0;
       },
       0,
       {},
       tool + "skipped \"pipe\": a FIFO\n" + tool +
           "skipped \"pipe.dat\": a link to \"pipe\", a FIFO\n"},
      {"socket",
       [] { return makeSocket("release/socket"); },
       0,
       {},
       tool + "skipped \"socket\": a socket\n"},
      // A device node needs the right to make one: the row is left out without it.
      {"character device",
       [] { return ::mknod("release/zero", S_IFCHR | 0600, makedev(1, 5)) == 0; },
       0,
       {},
       tool + "skipped \"zero\": a character device\n"},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("release");
    fs::remove_all("outside");
    fs::create_directories("release/maps");
    fs::create_directory("outside");
    writeFile("release/kept.dat", "kept");
    writeFile("release/maps/ice.map", "ice");
    writeFile("outside/secret.txt", "secret");
    if (!c.make()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << std::strerror(errno) << "\n";
      continue;
    }
    ChildProcess tool = run();
    EXPECT_EQ(tool.wait(20s), c.status) << tool.err();
    std::map<std::string, std::string> files{{"kept.dat", "kept"}, {"maps/ice.map", "ice"}};
    for (const std::string& name : c.listed) files[name] = "kept";
    std::string manifest = RELEASE_LINE;
    for (const auto& [name, bytes] : files) manifest += fileLine(name, bytes);
    EXPECT_EQ(undated(tool.out()), c.status == 0 ? manifest : "");
    EXPECT_EQ(tool.err(), c.err);
  }
}

}  // namespace
