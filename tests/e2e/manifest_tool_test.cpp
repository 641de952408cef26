#include <gtest/gtest.h>

#include <filesystem>

#include "UPDATER_CLIENT/md5sum.h"
#include "tests/support/desktop.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::writeFile;

class ManifestTool : public testsupport::InTempDir {
 protected:
  ChildProcess run() { return ChildProcess({MANIFEST_TOOL, "release"}, dir); }
};

TEST_F(ManifestTool, ListsEveryFileWithItsDigestInAStableOrder) {
  std::filesystem::create_directories("release/maps/north");
  writeFile("release/talvori.bin", "client");
  writeFile("release/maps/north/ice.map", "ice");
  writeFile("release/ read me ", "padded name");
  writeFile("release/Brannix.exe", "");
  writeFile("release/version.dat", "an older manifest");
  ChildProcess tool = run();
  ASSERT_EQ(tool.wait(20s), 0) << tool.err();
  auto line = [](const std::string& name) {
    return name + "," + updater::md5sum("release/" + name) + "\n";
  };
  EXPECT_EQ(tool.out(), line(" read me ") + line("Brannix.exe") + line("maps/north/ice.map") +
                            line("talvori.bin"));
}

TEST_F(ManifestTool, RefusesNamesTheLauncherCannotHandle) {
  for (const char* name : {"a,b.dat", "back\\slash.dat", "line\nend.dat", "esc\x1b[2J.dat"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all("release");
    std::filesystem::create_directory("release");
    writeFile("release/good.dat", "fine");
    writeFile(std::string("release/") + name, "x");
    ChildProcess tool = run();
    EXPECT_EQ(tool.wait(20s), 1);
    EXPECT_EQ(tool.out(), "") << "a partial manifest was written";
    EXPECT_NE(tool.err().find("cannot list"), std::string::npos) << tool.err();
  }
}

}  // namespace
