// Which names the system can hold, and that such names reach the system unchanged.
#include "platform/names.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// One table serves both functions. isNameUsableOnWindows must give the same answers on each
// system, while isNameUsableHere follows the table on Windows alone.
TEST(NameUsableHere, WindowsRefusesDevicesTrailingDotsAndBlanksAndSomeCharacters) {
  struct Case {
    const char* name;
    bool onWindows;  // every relative name is usable on POSIX
  };
  // Device names are refused in any case, with any extension and in any part of the path, as in
  // nul.tar.gz or data/COM1. Names that merely contain one, such as CONSOLE, xCON or COM10, pass.
  const Case cases[] = {
      {"talvori.bin", true},
      {"data/maps/level1.map", true},
      {"data\\maps\\level1.map", true},
      {"Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
      {".hidden", true},
      {"a..b", true},
      {"CONSOLE", true},
      {"COM10", true},
      {"COM0", true},
      {"LPT", true},
      {"xCON", true},
      {"con-1.txt", true},
      {"CON", false},
      {"con", false},
      {"Nul.txt", false},
      {"nul.tar.gz", false},
      {"PRN", false},
      {"aux.dat", false},
      {"data/COM1", false},
      {"com9.log", false},
      {"LPT1", false},
      {"lpt5.x", false},
      {"conin$", false},
      {"CONOUT$.txt", false},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB3.txt", false},
      {"CON .txt", false},
      {"maps\\nul\\x", false},
      {"name.", false},
      {"name ", false},
      {"folder./x", false},
      {"folder /x", false},
      {"..", false},
      {"a<b", false},
      {"a>b", false},
      {"c:x", false},
      {"say\"hi\"", false},
      {"a|b", false},
      {"what?", false},
      {"*.dat", false},
      {"tab\there", false},
      {"line\nend", false},
      {"not UTF-8 \xff", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"past the last code point \xF4\x90\x80\x80", false},
      {"cut short \xE6\x97", false},
      {"emoji \xF0\x9F\x98\x80.bin", true},
  };
  for (const Case& c : cases) {
    // Off Windows the right side is true for each row, even for ".." and for broken UTF-8; on
    // Windows it is the row's own flag.
    EXPECT_EQ(platform::isNameUsableHere(c.name), c.onWindows || !WINDOWS) << c.name;
    // The same rule on every system, for the manifest tool.
    EXPECT_EQ(platform::isNameUsableOnWindows(c.name), c.onWindows) << c.name;
  }
}

using UsableNameTest = InTempFolder;

TEST_F(UsableNameTest, NonAsciiNamesAreWrittenUnderTheSameName) {
  const std::string names[] = {"Caf\xC3\xA9.dat", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                               "emoji \xF0\x9F\x98\x80.bin"};
  for (const std::string& name : names) {
    ASSERT_TRUE(platform::isNameUsableHere(name)) << name;
    // The name is also the content, so bytes that ended up under another of the three names would
    // be noticed.
    platform::writeWholeFile(name, name);
    // u8path has the name read as UTF-8, so the test looks for the file by the intended characters
    // and not through a Windows code page.
    EXPECT_EQ(readFile(u8path(name)), name);
  }
  std::vector<std::string> sorted(std::begin(names), std::end(names));
  // The table is not in byte order: "emoji" sorts before the name that starts with \xE6.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(namesIn("."), sorted);
}

}  // namespace
