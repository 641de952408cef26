#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/md5_reference.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::writeFile;

class ManifestTool : public testsupport::InTempDir {
 protected:
  ChildProcess run() { return ChildProcess({MANIFEST_TOOL, "--serial", "7", "release"}, dir); }
};

TEST_F(ManifestTool, ListsEveryFileWithItsDigestInAStableOrder) {
  std::filesystem::create_directories("release/maps/north");
  const std::map<std::string, std::string> files = {{"talvori.bin", "client"},
                                                    {"maps/north/ice.map", "ice"},
                                                    {" read me ", "padded name"},
                                                    {"Brannix.exe", ""}};
  for (const auto& [name, bytes] : files) writeFile("release/" + name, bytes);
  writeFile("release/version.dat", "an older manifest");
  writeFile("release/version.dat.sig", "its signature");
  ChildProcess tool = run();
  ASSERT_EQ(tool.wait(20s), 0) << tool.err();
  auto line = [&](const std::string& name) {
    const std::string& bytes = files.at(name);
    return name + "," + updatertest::md5Of(bytes) + ",size=" + std::to_string(bytes.size()) +
           ",sha256=" + testsupport::sha256Of(bytes) + "\n";
  };
  EXPECT_EQ(tool.out(), "#brannix serial=7\n" + line(" read me ") + line("Brannix.exe") +
                            line("maps/north/ice.map") + line("talvori.bin"));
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
