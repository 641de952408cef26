/*
 * Runs tables of literal manifest lines through parseLine and compares what comes out: the name
 * and digest, the size and SHA-256, or the problem that stands in for those two. formatFileLine is
 * tested by reading its line back with the same parser, while isUnsafeName and encodeForUrl are
 * given bare names. The tests share no state, so each can run alone and in any order. Expected
 * digests are computed by the test helpers from short texts.
 */
#include "updater/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"
#include "updater/digests/digest.h"

namespace {

using testsupport::md5Of;
using testsupport::sha256Of;
using updater::encodeForUrl;
using updater::isUnsafeName;
using updater::parseLine;

TEST(ParseLine, TakesNameAndMd5FromTheFirstTwoFields) {
  struct Case {
    std::string line;
    std::string name;
    std::optional<std::string> md5;
  };
  // A digest at the end of the line keeps the line end, "0123\n", while a comma after it cuts it
  // off: "a.pak,0123,extra,more\r\n" gives "0123". Even "a.pak,\n" has a digest, "\n". Only a line
  // without a comma gives nullopt, and then the whole line is the name.
  const Case cases[] = {
      {"a.pak,0123\n", "a.pak", "0123\n"}, {"a.pak,0123,extra,more\r\n", "a.pak", "0123"},
      {" a.pak ,0123", " a.pak ", "0123"}, {"a.pak,\n", "a.pak", "\n"},
      {",0123\n", "", "0123\n"},           {"no comma\n", "no comma\n", std::nullopt},
      {"\n", "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const updater::ManifestLine parsed = parseLine(c.line);
    EXPECT_EQ(parsed.name, c.name) << "line: " << c.line;
    EXPECT_EQ(parsed.md5, c.md5) << "line: " << c.line;
  }
}

TEST(ParseLine, ReadsSizeAndSha256AmongOtherFields) {
  const std::string hex = sha256Of("x");
  std::string upper = hex;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Blanks around a field are dropped, so ", size=123 ," gives 123. Keys are matched by case, so
  // Size= and SHA256= are unknown fields and ignored. A size of 0 is a size, not a missing one.
  // The SHA-256 comes back as written, in lower, upper or mixed case, so comparing it has to
  // disregard case.
  const struct {
    std::string line;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
  } cases[] = {
      {"a," + md5Of("x") + "\n", std::nullopt, std::nullopt},
      {"a\n", std::nullopt, std::nullopt},
      {"a," + md5Of("x") + ",size=1,sha256=" + hex + "\r\n", 1, hex},
      {"a,md5,sha256=" + hex + ",size=0", 0, hex},
      {"a,md5,x=1, size=123 ,note,\tsha256=" + hex + " \n", 123, hex},
      {"a,md5,size=4611686018427387904\n", updater::MAX_LISTED_SIZE, std::nullopt},
      {"a,md5,sha256=" + hex + "\n", std::nullopt, hex},
      {"a,md5,Size=1,SHA256=" + hex + "\n", std::nullopt, std::nullopt},
      {"a,md5,sha256=" + upper + "\n", std::nullopt, upper},
      {"a,md5,sha256=" + upper.substr(0, 32) + hex.substr(32) + "\n", std::nullopt,
       upper.substr(0, 32) + hex.substr(32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const updater::ManifestLine fields = parseLine(c.line);
    EXPECT_EQ(fields.size, c.size);
    EXPECT_EQ(fields.sha256, c.sha256);
    EXPECT_FALSE(fields.problem);
  }
}

// A size= or sha256= that cannot be read is the line's problem, named with its value, and the
// line then gives neither: the pass never checks such a line by its MD5 alone.
TEST(ParseLine, ASizeOrSha256ThatCannotBeReadIsTheLinesProblem) {
  const std::string hex = sha256Of("x");
  struct Case {
    std::string fields;
    updater::ManifestField field;
    bool repeated;
    std::string value;
  };
  using updater::ManifestField;
  // The value is the text after the equals sign. It is empty for "size=" and also for a repeated
  // field, so only the repeated flag tells these apart. hex.substr(2) + " 0" has the right 64
  // characters, but a blank is no digit. Where size=12a follows a good SHA-256, the SHA-256 is
  // dropped all the same.
  const Case cases[] = {
      {"size=4611686018427387905", ManifestField::Size, false, "4611686018427387905"},
      {"size=18446744073709551616", ManifestField::Size, false, "18446744073709551616"},
      {"size=99999999999999999999999999", ManifestField::Size, false, "99999999999999999999999999"},
      {"size=", ManifestField::Size, false, ""},
      {"size=-1", ManifestField::Size, false, "-1"},
      {"size=+1", ManifestField::Size, false, "+1"},
      {"size=1e3", ManifestField::Size, false, "1e3"},
      {"size=0x10", ManifestField::Size, false, "0x10"},
      {"size=1 2", ManifestField::Size, false, "1 2"},
      {"sha256=" + hex + ",size=12a", ManifestField::Size, false, "12a"},
      {"size=1,size=1", ManifestField::Size, true, ""},
      {"sha256=", ManifestField::Sha256, false, ""},
      {"sha256=" + hex.substr(1), ManifestField::Sha256, false, hex.substr(1)},
      {"sha256=" + hex + "0", ManifestField::Sha256, false, hex + "0"},
      {"sha256=" + hex.substr(1) + "g", ManifestField::Sha256, false, hex.substr(1) + "g"},
      {"sha256=" + hex.substr(2) + " 0", ManifestField::Sha256, false, hex.substr(2) + " 0"},
      {"size=1,sha256=" + hex + ",sha256=" + hex, ManifestField::Sha256, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string line = "a," + md5Of("x") + "," + c.fields + "\n";
    const updater::ManifestLine fields = parseLine(line);
    // Ends the test if there is no problem, because the next lines read through it.
    ASSERT_TRUE(fields.problem);
    EXPECT_EQ(fields.problem->field, c.field);
    EXPECT_EQ(fields.problem->repeated, c.repeated);
    EXPECT_EQ(fields.problem->value, c.value);
    EXPECT_FALSE(fields.size);
    EXPECT_FALSE(fields.sha256);
    EXPECT_EQ(fields.name, "a");
    EXPECT_NE(updater::describeProblem(fields).find("\"a\""), std::string::npos);
  }
}

TEST(FileLine, WrittenAsTheToolWritesThem) {
  const updater::FileDigests digests{3, md5Of("abc"), sha256Of("abc")};
  const std::string line = updater::formatFileLine("maps/a b.map", digests);
  EXPECT_EQ(line, "maps/a b.map," + md5Of("abc") + ",size=3,sha256=" + sha256Of("abc") + "\n");
  const updater::ManifestLine fields = parseLine(line);
  EXPECT_EQ(fields.size, 3u);
  EXPECT_EQ(fields.sha256, sha256Of("abc"));
}

TEST(IsUnsafeName, DropsAbsoluteNamesAndParentComponents) {
  struct Case {
    std::string name;
    bool unsafe;
  };
  // Both kinds of slash split a name, and a component counts only if it is exactly two dots:
  // "../\n" has one, while "..\n" and " ../a.pak" have none. "data/../a.pak" is refused although
  // it leads back to a.pak. A drive is a letter and a colon, so "1:a.pak" passes.
  const Case cases[] = {
      {"/etc/passwd", true},
      {"\\windows\\system.ini", true},
      {"C:\\game\\a.pak", true},
      {"c:a.pak", true},
      {"..", true},
      {"../a.pak", true},
      {"..\\a.pak", true},
      {"data/../../a.pak", true},
      {"data\\..\\a.pak", true},
      {"data/..", true},
      {"data/../a.pak", true},
      {"a.pak", false},
      {"data/a.pak", false},
      {"data\\a.pak", false},
      {"...", false},
      {"..a.pak", false},
      {"a..pak", false},
      {" ../a.pak", false},
      {"../\n", true},
      {"..\n", false},
      {"1:a.pak", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUnsafeName(c.name), c.unsafe) << "name: " << c.name;
}

TEST(EncodeForUrl, KeepsUrlSafeBytesAndEncodesTheRest) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  // The work is done on bytes, not characters: an accented e is the two bytes C3 A9 and becomes
  // %C3%A9. The slash stays, so the path keeps its parts. A percent sign becomes %25, so a name
  // that is already encoded would be encoded twice.
  const Case cases[] = {
      {"data/maps/Level-1_b.v2~x.pak", "data/maps/Level-1_b.v2~x.pak"},
      {"a!$&'()*+,;=:@b", "a!$&'()*+,;=:@b"},
      {" a b ", "%20a%20b%20"},
      {"a#b?c%d", "a%23b%3Fc%25d"},
      {"a\\b", "a%5Cb"},
      {"\"<>^`{|}[]", "%22%3C%3E%5E%60%7B%7C%7D%5B%5D"},
      {"tab\there\r\n", "tab%09here%0D%0A"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"\x7f", "%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeForUrl(c.name), c.encoded) << "name: " << c.name;
}

}  // namespace
