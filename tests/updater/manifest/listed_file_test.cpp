// The pass's model of the manifest: lines parsed once into file tasks, and the queue over them.
#include "updater/manifest/listed_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"

namespace {

using testsupport::md5Of;
using testsupport::sha256Of;

// The lines a queue gives: the manifest's own, then those put back, in that order.
std::vector<std::string> drain(updater::FileQueue& queue) {
  std::vector<std::string> lines;
  while (!queue.empty()) lines.emplace_back(queue.pop().line());
  return lines;
}

// One step of a look-ahead. peek reads the task at the position and moves the position on, so two
// calls in a row give two different lines. A null task means nothing is ahead for now, given here
// as nullopt; the same position yields tasks again once some are put back.
std::optional<std::string> lineAt(updater::FileQueue& queue, updater::FileQueue::Position& at) {
  const updater::ListedFile* task = queue.peek(at);
  if (task == nullptr) return std::nullopt;
  return std::string(task->line());
}

TEST(FileQueue, CutsAfterEveryLineFeedAndKeepsLineEnds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Only a line feed ends a line, so a lone carriage return stays inside its line. Empty input
  // gives no line at all, while "\n" gives one. Bytes after the last line feed form a line too:
  // "a\n\nlast" becomes "a\n", "\n" and "last". The case with a zero byte passes its length, 4,
  // because the string would otherwise stop at the zero.
  const Case cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"a\n\nlast", {"a\n", "\n", "last"}},
      {"lone\r", {"lone\r"}},
      {std::string("x\0y\n", 4), {std::string("x\0y\n", 4)}},
  };
  for (const Case& c : cases) {
    updater::FileQueue queue(c.bytes);
    EXPECT_EQ(drain(queue), c.lines) << "bytes: " << c.bytes;
  }
}

TEST(FileQueue, TasksPutBackComeAfterTheManifestsOwnInTheirOrder) {
  updater::FileQueue queue("a\nb\nc");
  const updater::ListedFile a = queue.pop();  // a task is a value: kept past the next pop
  const updater::ListedFile b = queue.pop();
  // Only c is left in the queue by now. b goes back first, so it is taken before a although the
  // manifest lists a first.
  queue.pushBack(b);
  queue.pushBack(a);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"c", "b\n", "a\n"}));
}

TEST(FileQueue, PeekSeesTheTasksAheadInTheOrderTheyWillBeTaken) {
  updater::FileQueue queue("a\nb\nc\n");
  updater::FileQueue::Position ahead;
  EXPECT_EQ(lineAt(queue, ahead), "a\n");
  const updater::ListedFile a = queue.pop();  // a task is a value: kept past the next pop
  const updater::ListedFile b = queue.pop();  // taken before the look-ahead reached it
  // The position had passed a only; b was popped meanwhile, so the look-ahead skips it and goes on
  // at c.
  EXPECT_EQ(lineAt(queue, ahead), "c\n");
  EXPECT_EQ(lineAt(queue, ahead), std::nullopt);
  queue.pushBack(b);
  queue.pushBack(a);
  // The position had run out, yet it finds b now: tasks put back lie beyond everything already
  // seen.
  EXPECT_EQ(lineAt(queue, ahead), "b\n");
  // Looking ahead takes nothing: c and b were seen already but still wait to be popped. After that
  // the position stands before a, as it did.
  EXPECT_EQ(queue.pop().line(), "c\n");
  EXPECT_EQ(queue.pop().line(), "b\n");
  EXPECT_EQ(lineAt(queue, ahead), "a\n");
  EXPECT_EQ(lineAt(queue, ahead), std::nullopt);
  EXPECT_EQ(queue.pop().line(), "a\n");
  EXPECT_TRUE(queue.empty());
}

TEST(FileQueue, ATaskPutBackIsTheSameLineWithTheSameFields) {
  updater::FileQueue queue("a,0123,size=3\nb,4567\n");
  // The view outlives the popped task because it points at the manifest's bytes, not at text held
  // by the task. The pointer comparisons below rest on that.
  const std::string_view first = queue.pop().line();
  updater::FileQueue::Position ahead;
  const updater::ListedFile* seen = queue.peek(ahead);  // looked at ahead, then taken
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->name(), "b");
  queue.pushBack(updater::readListedFile(first));
  // seen is read here after a pushBack and beside a pop, so the queue must not move or destroy a
  // task that was peeked at.
  EXPECT_EQ(queue.pop().line().data(), seen->line().data());
  const updater::ListedFile& again = queue.pop();
  EXPECT_EQ(again.line().data(), first.data());  // the same bytes of the manifest
  EXPECT_EQ(again.size(), 3u);
}

TEST(FileQueue, CountsTheLinesThatNameAFileToCheck) {
  const updater::FileQueue queue("a,0123\nno comma\n../up,0123\n\nb,4567,size=1\nlast");
  // Counted are a, ../up and b: the comma decides, so a name unfit for use still counts. "no
  // comma", the empty line and "last" do not.
  EXPECT_EQ(queue.filesListed(), 3u);
  std::vector<std::string> lines;
  queue.forEachLine([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a,0123\n", "no comma\n", "../up,0123\n", "\n",
                                             "b,4567,size=1\n", "last"}));
}

const std::string MD5_A = md5Of("a");
const std::string MD5_B = md5Of("b");
const std::string SHA_A = sha256Of("a");
const std::string SHA_B = sha256Of("b");
// Begins with its own comma so that it can be appended to a line. The first part is the MD5 of the
// content the patch starts from, the second its size, 7. Constants of one source file are
// initialized from top to bottom, so this must stay below MD5_B and SHA_A.
const std::string PATCH = ",patch=" + MD5_B + ":7:" + SHA_A;

TEST(ReadTask, TakesEachFieldOnceWithTheDigestStripped) {
  struct Case {
    const char* label;
    std::string line;
    std::string name;
    std::optional<std::string> md5;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::size_t patches;
    bool usableName;
  };
  // The digest loses the blanks and the line end around it, the name loses nothing: without a
  // comma the whole line, line feed included, is the name, and it is not usable. A malformed size
  // takes the good sha256= after it along, so both come out empty while the digest stays.
  const Case cases[] = {
      {"name and digest", "a.pak," + MD5_A + "\n", "a.pak", MD5_A, {}, {}, 0, true},
      {"blanks and a carriage return around the digest",
       "a.pak, \t" + MD5_A + " \r\n",
       "a.pak",
       MD5_A,
       {},
       {},
       0,
       true},
      {"no comma", "no comma\n", "no comma\n", {}, {}, {}, 0, false},
      {"the name kept as it stands", " a.pak ," + MD5_A, " a.pak ", MD5_A, {}, {}, 0, true},
      {"every field", "a," + MD5_A + ",size=1,sha256=" + SHA_A + PATCH + "\n", "a", MD5_A, 1, SHA_A,
       1, true},
      {"unknown fields ignored", "a," + MD5_A + ",x=1,size=2,note\n", "a", MD5_A, 2, {}, 0, true},
      {"a malformed size drops the fields after the digest",
       "a," + MD5_A + ",size=-1,sha256=" + SHA_A,
       "a",
       MD5_A,
       {},
       {},
       0,
       true},
      {"an unsafe name", "../a," + MD5_A, "../a", MD5_A, {}, {}, 0, false},
      {"an upper-case digest is kept as it stands", "a,ABC\n", "a", "ABC", {}, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const updater::ListedFile task = updater::readListedFile(c.line);
    EXPECT_EQ(task.line(), c.line);
    EXPECT_EQ(task.name(), c.name);
    EXPECT_EQ(task.md5(), c.md5);
    EXPECT_EQ(task.size(), c.size);
    EXPECT_EQ(task.sha256(), c.sha256);
    EXPECT_EQ(task.offersPatches(), c.patches > 0);
    EXPECT_EQ(task.usableName(), c.usableName);
  }
}

// A line whose size= or sha256= cannot be read is not one to work on, however its file and its
// content look: a download that its MD5 alone would take never matches it. A SHA-256 in upper
// case is the same digits.
TEST(ReadTask, ALineWithACheckThatCannotBeReadIsNotWorkedOn) {
  // 4611686018427387905 is one above the largest size a line may give, and 18446744073709551616 is
  // 2^64, one more than 64 bits hold. The SHA-256 values fail by their length (0, 63 or 65 digits)
  // or by a letter that is no hexadecimal digit. A field given twice is unreadable even when both
  // values agree.
  const std::string unreadable[] = {
      "size=4611686018427387905",
      "size=18446744073709551616",
      "size=-1",
      "size=",
      "size=1x",
      "size=1,size=1",
      "sha256=" + SHA_A.substr(1),
      "sha256=" + SHA_A + "a",
      "sha256=" + SHA_A.substr(1) + "z",
      "sha256=",
      "sha256=" + SHA_A + ",sha256=" + SHA_A,
  };
  for (const std::string& fields : unreadable) {
    SCOPED_TRACE(fields);
    const std::string line = "a," + MD5_A + "," + fields + "\n";
    const updater::ListedFile task = updater::readListedFile(line);
    EXPECT_TRUE(task.usableName());
    EXPECT_TRUE(task.unreadableCheck());
    EXPECT_FALSE(task.usable());
    EXPECT_EQ(task.md5(), MD5_A);
    // The content has the line's own MD5, with and without a computed SHA-256; the field that
    // cannot be read is what makes both comparisons fail.
    EXPECT_FALSE(updater::matchesLine(task, {MD5_A, SHA_A, 1}));
    EXPECT_FALSE(updater::matchesLine(task, {MD5_A, "", 1}));
  }
  std::string upper = SHA_A;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string line = "a," + MD5_A + ",size=1,sha256=" + upper;
  const updater::ListedFile task = updater::readListedFile(line);
  EXPECT_TRUE(task.usable());
  EXPECT_TRUE(updater::matchesLine(task, {MD5_A, SHA_A, 1}));
  EXPECT_FALSE(updater::matchesLine(task, {MD5_A, SHA_B, 1}));
  EXPECT_FALSE(updater::matchesLine(task, {MD5_A, SHA_A, 2}));
  const std::string unsafeLine = "../a," + MD5_A + ",size=x";
  const updater::ListedFile unsafe = updater::readListedFile(unsafeLine);
  EXPECT_FALSE(unsafe.usable());
  EXPECT_FALSE(unsafe.usableName());
}

TEST(ReadTask, OffersAPatchOnlyWhenWhatItMakesCanBeChecked) {
  struct Case {
    const char* label;
    std::string line;
    std::string local;
    bool offered;
  };
  const std::string full = "a," + MD5_A + ",size=1,sha256=" + SHA_A + PATCH;
  // The full line offers its patch only to content with MD5_B, the digest the patch field starts
  // with. Without a size, a SHA-256 or a well-formed MD5 on the line, nothing is offered.
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  const Case cases[] = {
      {"from the local content", full, MD5_B, true},
      {"from other content", full, MD5_A, false},
      {"local content unknown", full, "", false},
      {"no size", "a," + MD5_A + ",sha256=" + SHA_A + PATCH, MD5_B, false},
      {"no SHA-256", "a," + MD5_A + ",size=1" + PATCH, MD5_B, false},
      {"a digest that is no MD5", "a,xyz,size=1,sha256=" + SHA_A + PATCH, MD5_B, false},
      {"a file past 2 GiB", "a," + MD5_A + ",size=2147483648,sha256=" + SHA_A + PATCH, MD5_B,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<updater::PatchField> patch =
        updater::readListedFile(c.line).patchFrom(c.local);
    ASSERT_EQ(patch.has_value(), c.offered);
    if (patch) {
      EXPECT_EQ(patch->size, 7u);
    }
  }
}

TEST(MatchesLine, WantsTheDigestAndWhateverElseTheLineGives) {
  struct Case {
    const char* label;
    std::string line;
    updater::Content content;
    bool matches;
  };
  const std::string sized = "a," + MD5_A + ",size=1,sha256=" + SHA_A;
  // Content of size 5 matches the line with a digest alone, since that line gives no size to
  // compare. A line with sha256= needs that digest computed: an empty one does not pass as
  // unknown. A line without a digest matches nothing here.
  const Case cases[] = {
      {"digest alone", "a," + MD5_A, {MD5_A, "", 5}, true},
      {"another digest", "a," + MD5_A, {MD5_B, "", 1}, false},
      {"every field", sized, {MD5_A, SHA_A, 1}, true},
      {"another size", sized, {MD5_A, SHA_A, 2}, false},
      {"another SHA-256", sized, {MD5_A, SHA_B, 1}, false},
      {"no SHA-256 computed", sized, {MD5_A, "", 1}, false},
      {"no digest on the line", "a\n", {MD5_A, "", 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(updater::matchesLine(updater::readListedFile(c.line), c.content), c.matches);
  }
}

}  // namespace

// The names a manifest lists, asked in the order of their bytes (as the digest memory asks when
// it saves) and in any other order: lines without a comma name nothing.
TEST(ListedNames, KnowsTheNamesOfTheLinesWithADigestInWhateverOrderAsked) {
  for (const std::string& manifest :
       {std::string("#brannix serial=1\na,x\nb,x\nb2,x\nd,x\nnothing\n"),
        std::string("d,x\nnothing\nb2,x\na,x\n#brannix serial=1\nb,x")}) {
    updater::FileQueue queue(manifest);
    const updater::ListedNames listed(queue);
    struct Ask {
      const char* name;
      bool listed;
    };
    // The questions go forward, then back to a after e, ask a twice in a row, and ask b1, which
    // falls between b and b2 without being listed. A name that is missing must not spoil the
    // answers after it.
    const std::vector<Ask> asked = {{"", false},  {"a", true},        {"a", true},
                                    {"b", true},  {"b1", false},      {"b2", true},
                                    {"c", false}, {"d", true},        {"e", false},
                                    {"a", true},  {"nothing", false}, {"#brannix serial=1", false},
                                    {"d", true},  {"b", true}};
    // One cursor serves all questions on a manifest, so what an earlier question left in it must
    // not change a later answer.
    updater::ListedNames::Cursor cursor;
    for (const Ask& ask : asked) {
      EXPECT_EQ(listed.contains(ask.name, cursor), ask.listed) << ask.name << " in " << manifest;
    }
  }
}
