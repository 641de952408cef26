// The line format, list-file reading and writing, and what an entry gives the window.
#include "registry/server_line.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "registry/server_list.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using registry::parseServerLine;
using registry::ServerEntry;
using testsupport::readFile;
using testsupport::writeFile;

struct LineCase {
  const char* name;
  std::string line;
  ServerEntry fields;
};

class ServerLine : public testing::TestWithParam<LineCase> {};

TEST_P(ServerLine, StripsTheEndsAndSplitsAtEveryComma) {
  EXPECT_EQ(parseServerLine(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerLine,
    testing::Values(
        LineCase{"SixFields",
                 "0,Corvin Hollow,10.0.0.1,?,?,1",
                 {"0", "Corvin Hollow", "10.0.0.1", "?", "?", "1"}},
        LineCase{"AllSixWhiteSpacesAtTheEnds", " \t\r\n\v\f0,a,b \t\r\n\v\f", {"0", "a", "b"}},
        LineCase{"WhiteSpaceNextToCommasStays",
                 "0 , Name ,\t1.2.3.4\t,0",
                 {"0 ", " Name ", "\t1.2.3.4\t", "0"}},
        LineCase{"EightFields", "0,n,a,0,0,1,x,y", {"0", "n", "a", "0", "0", "1", "x", "y"}},
        LineCase{"EmptyFieldsCount", ",,a,,", {"", "", "a", "", ""}},
        LineCase{"NoComma", "<html>", {"<html>"}}, LineCase{"EmptyLine", "", {""}},
        LineCase{"WhiteSpaceOnly", " \t \r", {""}},
        LineCase{"NoQuoting", "0,\"a,b\",c", {"0", "\"a", "b\"", "c"}},
        LineCase{"OtherBytesKept",
                 std::string("0,Caf\xe9\0x,\xff", 10),
                 {"0", std::string("Caf\xe9\0x", 6), "\xff"}},
        LineCase{"OnlyTheSixCharactersAreWhiteSpace",
                 "\xa0"
                 "a,b\x1f",
                 {"\xa0"
                  "a",
                  "b\x1f"}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct FileCase {
  const char* name;
  std::string content;
  std::vector<ServerEntry> entries;
};

class ServerFile : public testsupport::InTempDir, public testing::WithParamInterface<FileCase> {};

TEST_P(ServerFile, GivesOneEntryPerLineAfterWhatIsThere) {
  writeFile("list", GetParam().content);
  std::vector<ServerEntry> entries{{"kept"}};
  registry::appendServerFile("list", {}, entries);
  std::vector<ServerEntry> expected{{"kept"}};
  expected.insert(expected.end(), GetParam().entries.begin(), GetParam().entries.end());
  EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFile,
    testing::Values(FileCase{"Empty", "", {}}, FileCase{"OneLineFeed", "\n", {{""}}},
                    FileCase{"LastLineWithoutLineEnd", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
                    FileCase{"CarriageReturnLineFeed", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
                    FileCase{"EmptyLinesInside", "a\n\n\nb\n", {{"a"}, {""}, {""}, {"b"}}}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

class ListFiles : public testsupport::InTempDir {};

TEST_F(ListFiles, AFileThatCannotBeOpenedIsAFailure) {
  std::vector<ServerEntry> entries;
  EXPECT_THROW(registry::appendServerFile("missing", {}, entries), registry::ServerListError);
  fs::create_directory("folder");
  EXPECT_THROW(registry::appendServerFile("folder", {}, entries), registry::ServerListError);
  EXPECT_TRUE(entries.empty());
}

TEST_F(ListFiles, MissingOrUnreadablePrivateListAddsNothingAndDoesNotThrow) {
  std::vector<ServerEntry> entries{{"public"}};
  registry::appendPrivateServers({}, entries);
  fs::create_directory("customservers.ini");
  registry::appendPrivateServers({}, entries);
  EXPECT_EQ(entries, std::vector<ServerEntry>{{"public"}});
}

TEST_F(ListFiles, ReplaceFileWritesTheBytesAndLeavesNoTemporary) {
  writeFile("servers.dat", "old\n");
  registry::replaceFile("servers.dat", std::string("new\r\n\xff\0", 7));
  EXPECT_EQ(readFile("servers.dat"), std::string("new\r\n\xff\0", 7));
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST_F(ListFiles, ReplaceFileThatCannotBeReplacedThrowsAndCleansUp) {
  fs::create_directories("servers.dat/inside");
  EXPECT_THROW(registry::replaceFile("servers.dat", "new\n"), registry::ServerListError);
  EXPECT_TRUE(fs::is_directory("servers.dat/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

class PrivateServer : public testsupport::InTempDir {};

TEST_F(PrivateServer, IsAppendedAsOneLineCreatingTheFile) {
  registry::appendPrivateServer("Custom Private Server", "127.0.0.1");
  EXPECT_EQ(readFile("customservers.ini"), "0,Custom Private Server,127.0.0.1,0,0,1\n");
  registry::appendPrivateServer(" a,b ", "10.0.0.1 x");
  EXPECT_EQ(readFile("customservers.ini"),
            "0,Custom Private Server,127.0.0.1,0,0,1\n0, a,b ,10.0.0.1 x,0,0,1\n");
}

TEST_F(PrivateServer, StartsOnALineOfItsOwnWhateverTheFileEndsWith) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const std::string added = "0,New,2.2.2.2,0,0,1\n";
  const Case cases[] = {
      {std::nullopt, added},
      {"", added},
      {"0,Old,1.1.1.1,0,0,1\n", "0,Old,1.1.1.1,0,0,1\n" + added},
      {"0,Old,1.1.1.1,0,0,1\r\n", "0,Old,1.1.1.1,0,0,1\r\n" + added},
      {"0,Old,1.1.1.1,0,0,1", "0,Old,1.1.1.1,0,0,1\n" + added},
      {"0,Old,1.1.1.1,0,0,1\r", "0,Old,1.1.1.1,0,0,1\r\n" + added},
      {"\n\n", "\n\n" + added},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("(no file)"));
    fs::remove("customservers.ini");
    if (c.before) writeFile("customservers.ini", *c.before);
    registry::appendPrivateServer("New", "2.2.2.2");
    EXPECT_EQ(readFile("customservers.ini"), c.after);
  }
}

TEST_F(PrivateServer, OutsideAsciiNothingIsWritten) {
  writeFile("customservers.ini", "0,Old,1.1.1.1,0,0,1\n");
  EXPECT_THROW(registry::appendPrivateServer("Caf\xc3\xa9", "1.2.3.4"), registry::ServerListError);
  EXPECT_THROW(registry::appendPrivateServer("Cafe", "1.2.3.\xff"), registry::ServerListError);
  EXPECT_EQ(readFile("customservers.ini"), "0,Old,1.1.1.1,0,0,1\n");
}

// A folder cannot be appended to; a FIFO or a device would hold the window for ever.
TEST_F(PrivateServer, AFileThatCannotBeOpenedIsAFailure) {
  const std::function<void()> makers[] = {
      [] { fs::create_directory("customservers.ini"); },
      [] { ASSERT_EQ(mkfifo("customservers.ini", 0600), 0); },
      [] { fs::create_symlink("/dev/zero", "customservers.ini"); },
  };
  for (const auto& make : makers) {
    fs::remove_all("customservers.ini");
    make();
    EXPECT_THROW(registry::appendPrivateServer("a", "b"), registry::ServerListError);
  }
}

TEST(ServerEntryUse, RowShowsFieldTwoOrTheWholeLineWithoutComma) {
  EXPECT_EQ(registry::rowField({"0", "Name", "a"}), "Name");
  EXPECT_EQ(registry::rowField({"0", ""}), "");
  EXPECT_EQ(registry::rowField({"<title>404</title>"}), "<title>404</title>");
  EXPECT_EQ(registry::rowField({""}), "");
}

TEST(ServerEntryUse, ClientArgumentsAreFieldsThreeAndSix) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(registry::listedServerArguments({"0", "n", "10.0.0.1", "?", "?", "1"}),
            (Arguments{"mcache", "10.0.0.1", "1"}));
  EXPECT_EQ(registry::listedServerArguments({"0", "n", " a b ", "4", "5", "6", "7", "8"}),
            (Arguments{"mcache", " a b ", "6"}));
  EXPECT_EQ(registry::privateServerArguments("1.2.3.4 x"), (Arguments{"Custom", "1.2.3.4 x", "1"}));
}

TEST(ServerEntryUse, EntriesThatCannotBeStarted) {
  struct Case {
    ServerEntry entry;
    bool startable;
  };
  const Case cases[] = {
      {{"0", "n", "10.0.0.1", "?", "?", "1"}, true},
      {{"0", "n", "10.0.0.1", "-", "-x", "1", "-7"}, true},  // fields the client never gets
      {{"0", "n", " -a", "4", "5", "6"}, true},
      {{"0", "n", "a", "4", "5"}, false},
      {{""}, false},
      {{"0", "n", "--config=/tmp/evil.cfg", "?", "?", "1"}, false},
      {{"0", "n", "10.0.0.1", "?", "?", "-1"}, false},
      {{"0", "n", "-", "?", "?", "1"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry::entryProblem(c.entry).has_value(), !c.startable)
        << ::testing::PrintToString(c.entry);
  }
  EXPECT_TRUE(registry::addressProblem("-x").has_value());
  EXPECT_FALSE(registry::addressProblem("10.0.0.1").has_value());
}

}  // namespace
