// The progress display's view of the pass: what it keeps from the events (files checked, the
// download's bytes, a speed smoothed over seconds, the time left once steady), and the status
// text and gauge fraction of a snapshot.
#include "updater/progress/progress_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/progress/progress_text.h"

namespace {

namespace event = updater::event;
using namespace std::chrono_literals;
using Phase = updater::ProgressSnapshot::Phase;
using updater::ProgressSnapshot;
using updater::ProgressView;

// Sixty-four-bit constants keep the larger products exact: 4 * GiB is already 2^32, one more than
// 32 bits can hold. Multiplied by a double, as in 2.0 * MiB, they give the double that a speed in
// bytes per second needs.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// The unit is settled after rounding: 1024 * KiB - 1 is 1023.999 KiB, which would round to 1024,
// so it moves up to 1.0 MiB. From a hundred on the decimal is dropped. GiB is the largest unit
// expected, so 5000 GiB stays in GiB. MiB / 5 is an integer division (209715 bytes), close enough
// to a fifth for 11.2.
TEST(ProgressText, SizesInBinaryUnitsWithOneDecimalBelowAHundred) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {100 * KiB, "100 KiB"},
      {1024 * KiB - 1, "1.0 MiB"},  // not "1024 KiB"
      {312 * MiB, "312 MiB"},
      {11 * MiB + MiB / 5, "11.2 MiB"},
      {GiB, "1.0 GiB"},
      {5000 * GiB, "5000 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(updater::sizeText(bytes), text) << bytes;
}

// 999 and 1000 sit on either side of the first separator, and 1234567 needs two. 12345 has a
// leading group shorter than three digits.
TEST(ProgressText, CountsWithThousandsSeparators) {
  EXPECT_EQ(updater::countText(0), "0");
  EXPECT_EQ(updater::countText(999), "999");
  EXPECT_EQ(updater::countText(1000), "1,000");
  EXPECT_EQ(updater::countText(12345), "12,345");
  EXPECT_EQ(updater::countText(1234567), "1,234,567");
}

// Minutes are rounded to the nearest, halves up: 89 s is 1 minute, 90 s is 2. The unit follows the
// rounded value, so 59 min 30 s becomes 60 minutes and is told as 1 hour. Hours round the same
// way: 150 min is 2.5 hours, told as 3. Below 60 s there is one fixed text, so 59 s is not rounded
// up to a minute.
TEST(ProgressText, TimeLeftRoundedAsAPersonSaysIt) {
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {0s, "less than a minute left"},        {59s, "less than a minute left"},
      {60s, "about 1 minute left"},           {89s, "about 1 minute left"},
      {90s, "about 2 minutes left"},          {12min + 20s, "about 12 minutes left"},
      {59min + 29s, "about 59 minutes left"}, {59min + 30s, "about 1 hour left"},
      {89min, "about 1 hour left"},           {150min, "about 3 hours left"},
  };
  for (const auto& [left, text] : cases)
    EXPECT_EQ(updater::timeLeftText(left), text) << left.count();
}

// Unlike the long text, seconds are shown here, rounded up to the next ten and at least 10: 11 s
// gives 20 s, while 51 s reaches 60 and so turns into 1 min. From a minute on the rounding is that
// of the long text, to the nearest minute or hour.
TEST(ProgressText, BriefTimeLeft) {
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {0s, "10 s left"},         {1s, "10 s left"},
      {11s, "20 s left"},        {50s, "50 s left"},
      {51s, "1 min left"},       {60s, "1 min left"},
      {90s, "2 min left"},       {59min + 29s, "59 min left"},
      {59min + 30s, "1 h left"}, {150min, "3 h left"},
  };
  for (const auto& [left, text] : cases)
    EXPECT_EQ(updater::briefTimeLeftText(left), text) << left.count();
}

// One snapshot with everything that is derived from it. An empty list of forms stands for a
// snapshot with nothing to tell, for which statusText gives an empty string.
struct TextCase {
  const char* label;
  ProgressSnapshot snapshot;
  // statusTexts(snapshot): the whole text (statusText(snapshot)) first, then the shorter forms.
  std::vector<std::string> forms;
  // Empty when the gauge has no known position, which differs from 0.0: a download of known size
  // without a byte yet has a fraction of 0.0, one without a size has none.
  std::optional<double> fraction;  // progressFraction(snapshot)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing case would be printed as raw bytes instead of its label.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// The file counts (4 of 20) are set although no expected download text shows them: once bytes are
// told, texts and fraction come from the bytes alone. Speed and time left stay unset unless given,
// as they are before the view has enough samples.
ProgressSnapshot downloading(std::uint64_t bytes, std::optional<std::uint64_t> total,
                             std::optional<double> speed = {},
                             std::optional<std::chrono::seconds> left = {}) {
  ProgressSnapshot s;
  s.phase = Phase::Downloading;
  s.files = 20;
  s.checked = 4;
  s.name = "data/textures.pak";
  s.bytes = bytes;
  s.total = total;
  s.bytesPerSecond = speed;
  s.left = left;
  return s;
}

// Also the base for reading() and ended(). checked may be larger than files, since a file tried
// again is checked again; the case with 21 of 20 expects the text and the fraction to stop at 20
// and 1.0.
ProgressSnapshot checking(std::size_t checked, std::size_t files) {
  ProgressSnapshot s;
  s.phase = Phase::Checking;
  s.checked = checked;
  s.files = files;
  return s;
}

// others does not include the named file, so 3 reads as "data/textures.pak and 3 more", four files
// in all.
ProgressSnapshot several(std::uint64_t bytes, std::uint64_t total) {
  ProgressSnapshot s = downloading(bytes, total, 2.0 * MiB);
  s.others = 3;
  return s;
}

// A speed and a time left are given on purpose: the expected texts hold neither, so reconnecting
// has to suppress them even when the snapshot still carries them.
ProgressSnapshot lost() {
  ProgressSnapshot s = downloading(MiB, 4 * MiB, 2.0 * MiB, 10s);
  s.reconnecting = true;
  return s;
}

// others is set to 5, yet no expected form says "and 5 more": the wording for a file tried again
// takes precedence over the count of other files.
ProgressSnapshot again() {
  ProgressSnapshot s = downloading(MiB, 4 * MiB, 300.0 * KiB, 10min);
  s.again = true;
  s.others = 5;
  return s;
}

// The bytes read appear in the text only. The fraction expected for this snapshot is 3 of 9 files,
// so the gauge does not jump to the 1.5 of 4 GiB of a single file.
ProgressSnapshot reading() {
  ProgressSnapshot s = checking(3, 9);
  s.readName = "data/big.pak";
  s.readBytes = GiB + GiB / 2;
  s.readSize = 4 * GiB;
  return s;
}

// The bytes stand at 10 of 10, as after a complete but refused download. Neither the texts nor the
// fraction may use them: a full gauge would contradict "Trying again".
ProgressSnapshot retrying(event::Fault fault) {
  ProgressSnapshot s = downloading(10, 10);
  s.phase = Phase::Retrying;
  s.fault = fault;
  return s;
}

// All 20 files are checked, but the expected fraction is empty: the phase decides, not the counts.
// givenUp picks the text: 0 is up to date, 1 the singular, more the plural with separators.
ProgressSnapshot ended(std::size_t givenUp) {
  ProgressSnapshot s = checking(20, 20);
  s.phase = Phase::Ended;
  s.givenUp = givenUp;
  return s;
}

// Adds nothing of its own; it names the suite and gives its tests a TextCase through GetParam().
class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, TellsThePhaseAndTheGaugeFraction) {
  const TextCase& c = GetParam();
  EXPECT_EQ(updater::statusTexts(c.snapshot), c.forms);
  // statusText has to agree with the first of the forms. The empty check is needed because front()
  // on an empty vector is undefined, and the idle case has no forms.
  EXPECT_EQ(updater::statusText(c.snapshot), c.forms.empty() ? "" : c.forms.front());
  const std::optional<double> fraction = updater::progressFraction(c.snapshot);
  // An ASSERT and not an EXPECT: the comparison below dereferences both optionals, so the test has
  // to stop here when only one of them holds a value.
  ASSERT_EQ(fraction.has_value(), c.fraction.has_value());
  if (fraction) {
    EXPECT_DOUBLE_EQ(*fraction, *c.fraction);
  }
}

// No name generator is passed, so GoogleTest numbers the cases and the labels may hold spaces and
// commas, which test names may not. The shorter forms drop parts and share one unit where they
// can: 312 MiB of 1 GiB becomes 0.3 of 1.0 GiB. 999 MiB is 0.976 GiB and is told as 0.98, because
// one decimal would read 1.0 of 1.0 GiB with bytes still to come. An empty file has no fraction,
// since that would be 0 divided by 0.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, StatusText,
    testing::Values(
        TextCase{"idle", {}, {}, std::nullopt},
        TextCase{"before the manifest", checking(0, 0), {"Checking for updates"}, std::nullopt},
        TextCase{"checking",
                 checking(12345, 20000),
                 {"Checking game files: 12,345 of 20,000", "Checking 12,345 of 20,000",
                  "Checked 12,345 of 20,000"},
                 12345.0 / 20000},
        TextCase{"checked again after a retry, never past the count",
                 checking(21, 20),
                 {"Checking game files: 20 of 20", "Checking 20 of 20", "Checked 20 of 20"},
                 1.0},
        TextCase{"no byte yet",
                 downloading(0, 3 * MiB),
                 {"Updating data/textures.pak: 0 bytes of 3.0 MiB",
                  "0 bytes of 3.0 MiB, data/textures.pak", "0 bytes of 3.0 MiB", "0 bytes"},
                 0.0},
        TextCase{"a line without size",
                 downloading(1536, std::nullopt, 2048.0, 40s),
                 {"Updating data/textures.pak: 1.5 KiB, 2.0 KiB/s",
                  "1.5 KiB, 2.0 KiB/s, data/textures.pak", "1.5 KiB, data/textures.pak",
                  "1.5 KiB, 2.0 KiB/s", "1.5 KiB"},
                 std::nullopt},
        TextCase{"an empty file",
                 downloading(0, 0),
                 {"Updating data/textures.pak: 0 bytes of 0 bytes",
                  "0 of 0 bytes, data/textures.pak", "0 of 0 bytes", "0 bytes"},
                 std::nullopt},
        TextCase{"speed and time left",
                 downloading(312 * MiB, GiB, 11.2 * MiB, 64s),
                 {"Updating data/textures.pak: 312 MiB of 1.0 GiB, 11.2 MiB/s, about 1 minute left",
                  "312 MiB of 1.0 GiB, 1 min left, 11.2 MiB/s, data/textures.pak",
                  "312 MiB of 1.0 GiB, 1 min left, data/textures.pak",
                  "312 MiB of 1.0 GiB, 1 min left, 11.2 MiB/s", "312 MiB of 1.0 GiB, 1 min left",
                  "0.3 of 1.0 GiB, 1 min left", "312 MiB"},
                 312.0 / 1024},
        TextCase{
            "speed before the time left is steady",
            downloading(MiB, 4 * MiB, 300.0 * KiB),
            {"Updating data/textures.pak: 1.0 MiB of 4.0 MiB, 300 KiB/s",
             "1.0 of 4.0 MiB, 300 KiB/s, data/textures.pak", "1.0 of 4.0 MiB, data/textures.pak",
             "1.0 of 4.0 MiB, 300 KiB/s", "1.0 of 4.0 MiB", "1.0 MiB"},
            0.25},
        TextCase{"nearly there",
                 downloading(999 * MiB, GiB, 20.0 * MiB, 2s),
                 {"Updating data/textures.pak: 999 MiB of 1.0 GiB, 20.0 MiB/s, less than a "
                  "minute left",
                  "999 MiB of 1.0 GiB, 10 s left, 20.0 MiB/s, data/textures.pak",
                  "999 MiB of 1.0 GiB, 10 s left, data/textures.pak",
                  "999 MiB of 1.0 GiB, 10 s left, 20.0 MiB/s", "999 MiB of 1.0 GiB, 10 s left",
                  "0.98 of 1.0 GiB, 10 s left", "999 MiB"},
                 999.0 / 1024},
        TextCase{"several files at once",
                 several(5 * MiB, 61 * MiB),
                 {"Updating data/textures.pak and 3 more: 5.0 MiB of 61.0 MiB, 2.0 MiB/s",
                  "5.0 of 61.0 MiB, 2.0 MiB/s, data/textures.pak and 3 more",
                  "5.0 of 61.0 MiB, data/textures.pak and 3 more", "5.0 of 61.0 MiB, 2.0 MiB/s",
                  "5.0 of 61.0 MiB", "5.0 MiB"},
                 5.0 / 61},
        TextCase{"a lost connection",
                 lost(),
                 {"Updating data/textures.pak: the connection was lost, trying again; 1.0 MiB "
                  "of 4.0 MiB",
                  "Connection lost, trying again: 1.0 of 4.0 MiB, data/textures.pak",
                  "Connection lost, trying again: 1.0 of 4.0 MiB", "1.0 of 4.0 MiB, reconnecting",
                  "1.0 MiB"},
                 0.25},
        TextCase{
            "a file tried again",
            again(),
            {"Trying data/textures.pak again: 1.0 MiB of 4.0 MiB, 300 KiB/s, about 10 "
             "minutes left",
             "1.0 of 4.0 MiB, 10 min left, 300 KiB/s, trying data/textures.pak again",
             "1.0 of 4.0 MiB, 10 min left, trying data/textures.pak again",
             "Trying again: 1.0 of 4.0 MiB, 10 min left", "1.0 of 4.0 MiB, 10 min left, 300 KiB/s",
             "1.0 of 4.0 MiB, 10 min left", "1.0 MiB"},
            0.25},
        TextCase{"a large file read",
                 reading(),
                 {"Checking game files: 3 of 9, reading data/big.pak: 1.5 GiB of 4.0 GiB",
                  "Checking 3 of 9, reading 1.5 of 4.0 GiB of data/big.pak",
                  "Checking 3 of 9, reading 1.5 of 4.0 GiB", "Checking 3 of 9", "Checked 3 of 9"},
                 3.0 / 9},
        TextCase{"retry after a wrong download",
                 retrying(event::Fault::Mismatch),
                 {"Trying data/textures.pak again: the download was not right",
                  "Trying data/textures.pak again: not right", "Trying again: not right",
                  "Trying again"},
                 std::nullopt},
        TextCase{
            "retry after a refusal",
            retrying(event::Fault::Refused),
            {"Trying data/textures.pak again: the server refused it",
             "Trying data/textures.pak again: refused", "Trying again: refused", "Trying again"},
            std::nullopt},
        TextCase{
            "retry after a long download",
            retrying(event::Fault::TooLong),
            {"Trying data/textures.pak again: the download was too long",
             "Trying data/textures.pak again: too long", "Trying again: too long", "Trying again"},
            std::nullopt},
        TextCase{"the pass ended", ended(0), {"Game files are up to date"}, std::nullopt},
        TextCase{
            "the pass ended, a name given up",
            ended(1),
            {"1 game file could not be updated", "1 file not updated", "Not all files updated"},
            std::nullopt},
        TextCase{"the pass ended, names given up",
                 ended(1234),
                 {"1,234 game files could not be updated", "1,234 files not updated",
                  "Not all files updated"},
                 std::nullopt}));

// Names as the status text shows them: what would change how the rest of the text reads, or break
// it into lines, is escaped; right-to-left names are isolated; the rest as it is.
TEST(ProgressText, ShowsNamesSafely) {
  // First strong isolate and pop directional isolate, the Unicode pair around a name with
  // right-to-left letters. The name is laid out in its own direction, and the text after it keeps
  // the direction of the sentence.
  const std::string FSI = "\u2068", PDI = "\u2069";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data/textures.pak", "data/textures.pak"},
      {"data/caf\u00e9 \u00fcber \u65e5\u672c.pak", "data/caf\u00e9 \u00fcber \u65e5\u672c.pak"},
      {"emoji \U0001F600 and a zero\u200dwidth joiner",
       "emoji \U0001F600 and a zero\u200dwidth joiner"},
      {"evil\u202Etxt.exe", "evil\\u202Etxt.exe"},
      {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"marks\u200E\u200F\u061C", "marks\\u200E\\u200F\\u061C"},
      {"lines\u2028and\u2029paragraphs", "lines\\u2028and\\u2029paragraphs"},
      {"tab\tline\nreturn\rescape\x1b", "tab\\x09line\\x0Areturn\\x0Descape\\x1B"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"c1\u0085\u009B", "c1\\u0085\\u009B"},
      {"bad\xff\xfe", "bad\\xFF\\xFE"},
      {"cut\xe6\x97", "cut\\xE6\\x97"},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"past\xf4\x90\x80\x80", "past\\xF4\\x90\\x80\\x80"},
      {"latin1 \xe9t\xe9", "latin1 \\xE9t\\xE9"},
      {"\u05e9\u05dc\u05d5\u05dd.pak", FSI + "\u05e9\u05dc\u05d5\u05dd.pak" + PDI},
      {"maps/\u0645\u0631\u062d\u0628\u0627 1",
       FSI + "maps/\u0645\u0631\u062d\u0628\u0627 1" + PDI},
      {"\u05d0\u202E", FSI + "\u05d0\\u202E" + PDI},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(updater::shownName(name), shown) << shown;
}

// A name's controls stay inside it: the figures after it are written as they are, and the text
// is UTF-8 whatever bytes the name held.
TEST(ProgressText, ANameCannotTurnTheRestOfTheText) {
  ProgressSnapshot s = downloading(MiB, 4 * MiB, 300.0 * KiB, 90s);
  // Holds both dangers at once: a right-to-left override, which would turn the figures after the
  // name, and a byte that cannot occur in UTF-8.
  s.name = "a\u202Egnp.exe\xff";
  // The shorter forms are built with the name in other places, so each one is searched, not just
  // the whole text.
  for (const std::string& text : updater::statusTexts(s)) {
    EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
    EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
  }
  EXPECT_EQ(updater::statusText(s),
            "Updating a\\u202Egnp.exe\\xFF: 1.0 MiB of 4.0 MiB, 300 KiB/s, about 2 minutes left");
  ProgressSnapshot read = reading();
  // A file being read is told through readName, a field apart from name, so its escaping needs its
  // own check. Index 1 is the second form, which ends with the name.
  read.readName = "big\u2067.pak";
  EXPECT_EQ(updater::statusTexts(read).at(1),
            "Checking 3 of 9, reading 1.5 of 4.0 GiB of big\\u2067.pak");
  ProgressSnapshot retry = retrying(event::Fault::Refused);
  // A line feed in the name would split the status text in two; the retry texts have to escape it
  // as the download texts do.
  retry.name = "x\ny";
  EXPECT_EQ(updater::statusText(retry), "Trying x\\x0Ay again: the server refused it");
}

// A view whose clock the test moves.
struct ClockedView {
  // Starts at the clock's epoch and moves only when a test adds to it, so events told without a
  // step between them share one moment. It is declared before view so that it already has its
  // value when view is constructed.
  std::chrono::steady_clock::time_point now{};
  // The lambda captures this, so a ClockedView must stay where it was made: in a copy, the view
  // would still read the clock of the original.
  ProgressView view{[this] { return now; }};

  // Each event converts to the PassEvent variant here, so the tests can pass the plain event
  // types.
  void tell(const updater::PassEvent& e) { view.onEvent(e); }
  // Leaves out the last field of Received, the one that tells of lost connections. Tests about
  // those build the event themselves.
  void receive(const char* name, std::uint64_t bytes, std::optional<std::uint64_t> total) {
    tell(event::Received{name, bytes, total});
  }
};

// A skipped line counts as checked like a current file, so one Checked and one Skipped give 2 of
// 3. Done ends the pass whatever the count has reached.
TEST(ProgressView, CountsTheCheckedAndSkippedFilesOfTheManifest) {
  ClockedView v;
  EXPECT_EQ(v.view.snapshot().phase, Phase::Idle);
  v.tell(event::Checking{"agent"});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Checking);
  v.tell(event::ManifestTaken{3});
  v.tell(event::Checked{"a", false});
  v.tell(event::Skipped{});
  const ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.phase, Phase::Checking);
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.checked, 2u);
  v.tell(event::Done{});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Ended);
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Game files are up to date");
  v.tell(event::Checking{"agent"});
  // OutOfDate ends the pass differently from Done: the phase goes back to Idle, for which the
  // status text is empty, and not to Ended, which would claim that the files are up to date.
  v.tell(event::OutOfDate{"www.talvori.example"});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Idle) << "the hand-off: nothing to tell at rest";
}

// The speed is the bytes gained over the time between the oldest and the newest sample in a
// sliding window. The figures below pin its length: at second 4 the sample of second 0 must still
// count, and at second 14 the burst between seconds 3 and 4 must be gone. A window changed to less
// than 4 or more than 10 seconds would break them.
TEST(ProgressView, SmoothsTheSpeedAndTellsTheTimeLeftOnceSteady) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{1});
  v.tell(event::Checked{"big", true});
  v.tell(event::Updating{"big"});
  // Gives the sample at 0 bytes and second 0 that the later speeds are measured from.
  v.receive("big", 0, 100 * MiB);
  for (int second = 1; second <= 2; ++second) {
    v.now += 1s;
    v.receive("big", second * MiB, 100 * MiB);
  }
  ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.phase, Phase::Downloading);
  EXPECT_EQ(s.name, "big");
  EXPECT_EQ(s.bytes, 2 * MiB);
  ASSERT_TRUE(s.bytesPerSecond);
  EXPECT_DOUBLE_EQ(*s.bytesPerSecond, double(MiB));
  EXPECT_FALSE(s.left) << "two seconds are not steady yet";
  v.now += 1s;
  v.receive("big", 3 * MiB, 100 * MiB);
  s = v.view.snapshot();
  ASSERT_TRUE(s.left);
  // 97 MiB remain at 1 MiB per second. The time left appears with the third second of samples.
  EXPECT_EQ(*s.left, 97s);
  // A burst is smoothed: 5 MiB in the next second moves the speed over the window, not to 5.
  v.now += 1s;
  v.receive("big", 8 * MiB, 100 * MiB);
  s = v.view.snapshot();
  // 8 MiB in the 4 seconds since the start. The last second alone would give 5 MiB/s.
  EXPECT_DOUBLE_EQ(*s.bytesPerSecond, 2.0 * MiB);
  // Older samples leave the window.
  for (int second = 1; second <= 10; ++second) {
    v.now += 1s;
    v.receive("big", (8 + second) * MiB, 100 * MiB);
  }
  // 18 MiB have come in 14 seconds, but the last ten brought 1 MiB each, and just those may count
  // now.
  EXPECT_DOUBLE_EQ(*v.view.snapshot().bytesPerSecond, double(MiB));
}

// Sizes add up over the files of the update, bytes over what is placed, what the current file has
// and what the downloads ahead hold. The steps follow one update from the look-ahead to files that
// drop out of it.
TEST(ProgressView, CountsTheWholeUpdateWithTheDownloadsAhead) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{4});
  // The look-ahead finds b and c stale (c by its listed size); d has a patch of 1 MiB ahead.
  v.tell(event::Found{"b", 20 * MiB});
  v.tell(event::Found{"c", 30 * MiB});
  v.tell(event::Found{"d", 50 * MiB});
  // A later size for the same name replaces the earlier one and is not added: d now counts 1 MiB
  // instead of 50.
  v.tell(event::Found{"d", MiB});
  v.tell(event::Found{"d", std::nullopt});  // told again by the look-ahead: the patch's size holds
  v.tell(event::Checked{"a", true});
  v.tell(event::Updating{"a"});
  v.receive("a", 0, 10 * MiB);
  v.tell(event::Ahead{2, 0});
  v.now += 1s;
  v.receive("a", 2 * MiB, 10 * MiB);
  // The second figure is the bytes held by all downloads ahead together, and it replaces the last
  // one told. With the 2 MiB of a that makes 5 MiB.
  v.tell(event::Ahead{2, 3 * MiB});
  ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 5 * MiB);
  // 10 for a, 20 for b, 30 for c and 1 for the patch of d.
  EXPECT_EQ(s.total, 61 * MiB);
  EXPECT_EQ(s.others, 3u) << "b, c and d are still to download";
  ASSERT_TRUE(s.bytesPerSecond);
  EXPECT_DOUBLE_EQ(*s.bytesPerSecond, 5.0 * MiB);
  EXPECT_EQ(updater::statusText(s), "Updating a and 3 more: 5.0 MiB of 61.0 MiB, 5.0 MiB/s");
  // a is placed; b, ahead with 2 MiB of the 3, reaches its step: nothing is counted twice.
  v.receive("a", 10 * MiB, 10 * MiB);
  v.tell(event::Placed{"a"});
  v.tell(event::Checked{"b", true});
  v.tell(event::Updating{"b"});
  // b has left the downloads ahead, so their sum falls from 3 to 1 MiB before b tells its own 2
  // MiB. The sum is then 10 + 2 + 1 = 13 MiB.
  v.tell(event::Ahead{1, MiB});
  v.now += 1s;
  v.receive("b", 2 * MiB, 20 * MiB);
  s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 13 * MiB);
  EXPECT_EQ(s.others, 2u) << "c and d";
  ASSERT_TRUE(s.bytesPerSecond);
  EXPECT_DOUBLE_EQ(*s.bytesPerSecond, 6.5 * MiB) << "13 MiB in 2 s: a's last 8 MiB counted once";
  // c turns out current at its step, and the step gives d up: neither is needed any more.
  v.tell(event::Checked{"c", false});
  event::AttemptFailed gaveUp;
  // again keeps its default here, which the view takes as given up: d leaves the total instead of
  // waiting for another attempt.
  gaveUp.name = "d";
  v.tell(gaveUp);
  // b is announced a second time and must still count once: with c and d gone, the total is 10 for
  // a and 20 for b.
  v.tell(event::Updating{"b"});
  v.receive("b", 2 * MiB, 20 * MiB);
  EXPECT_EQ(v.view.snapshot().total, 30 * MiB);
}

// One file of unknown size takes away the total and with it the gauge, even though a itself is at
// 10 of 100. Once the plain file is placed its size is what it brought, so the total can be told
// again.
TEST(ProgressView, ATotalIsToldOnlyWhileEveryFileOfTheUpdateHasASize) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::Found{"plain", std::nullopt});
  v.tell(event::Updating{"a"});
  v.receive("a", 10, 100);
  EXPECT_FALSE(v.view.snapshot().total);
  EXPECT_FALSE(updater::progressFraction(v.view.snapshot()));
  v.receive("a", 100, 100);
  v.tell(event::Placed{"a"});
  v.tell(event::Updating{"plain"});
  v.receive("plain", 7, std::nullopt);
  v.tell(event::Placed{"plain"});
  v.tell(event::Updating{"b"});
  v.receive("b", 3, 10);
  const ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 110u) << "the plain file counts by what it brought";
  // 100 for a, 7 for the plain file, 10 for b. The bytes differ just in b, which has 3 of its 10.
  EXPECT_EQ(s.total, 117u);
}

// The last field of Received rises when a connection is lost. The state starts with that rise and
// ends when the bytes grow, not when the field falls: it is still 1 in the event that clears it.
TEST(ProgressView, ALostConnectionIsToldUntilBytesComeAgain) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::Updating{"big"});
  v.tell(event::Received{"big", MiB, 4 * MiB, 0});
  v.tell(event::Received{"big", MiB, 4 * MiB, 1});
  EXPECT_TRUE(v.view.snapshot().reconnecting);
  EXPECT_EQ(updater::statusText(v.view.snapshot()),
            "Updating big: the connection was lost, trying again; 1.0 MiB of 4.0 MiB");
  // The same event again brings no new byte, so the loss is still told.
  v.tell(event::Received{"big", MiB, 4 * MiB, 1});
  EXPECT_TRUE(v.view.snapshot().reconnecting);
  v.tell(event::Received{"big", MiB + 1, 4 * MiB, 1});
  EXPECT_FALSE(v.view.snapshot().reconnecting);
  // The next file starts with none lost.
  v.tell(event::Placed{"big"});
  v.tell(event::Updating{"next"});
  v.tell(event::Received{"next", 0, 10, 0});
  EXPECT_FALSE(v.view.snapshot().reconnecting);
}

// A read below LARGE_READ is over too soon to be worth telling and leaves the text as it was. A
// read does not add to the files checked; Checked does that and removes the read from the text.
TEST(ProgressView, ALargeFileBeingReadIsToldUntilItIsChecked) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{2});
  v.tell(event::Reading{"small", 10, ProgressView::LARGE_READ - 1});
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Checking game files: 0 of 2");
  v.tell(event::Reading{"data/big.pak", GiB, 4 * GiB});
  EXPECT_EQ(updater::statusText(v.view.snapshot()),
            "Checking game files: 0 of 2, reading data/big.pak: 1.0 GiB of 4.0 GiB");
  v.tell(event::Checked{"data/big.pak", false});
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Checking game files: 1 of 2");
}

// Fewer bytes than last told mean that the download began again. The new bytes and total replace
// the old ones, so 300 of 1000 is not added to 100 of 50000.
TEST(ProgressView, APatchCountsByItsOwnBytesAndAStartOverFromZero) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{1});
  v.tell(event::Updating{"game.bin"});
  v.receive("game.bin", 300, 1000);  // the patch of a large file
  ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 300u);
  EXPECT_EQ(s.total, 1000u);
  // The patch failed: the whole file is downloaded in the same attempt, from 0.
  v.now += 2s;
  v.receive("game.bin", 100, 50000);
  s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 100u);
  EXPECT_EQ(s.total, 50000u);
  ASSERT_TRUE(s.bytesPerSecond);
  // 100 bytes in 2 seconds. Taking the difference to the 300 bytes told before would give a
  // negative speed.
  EXPECT_DOUBLE_EQ(*s.bytesPerSecond, 50.0) << "the bytes of the start over count, none lost";
}

// The view remembers which name waits for its retry, so Checked ends the Retrying phase only for
// that name. That the file failed before is kept longer: the text still says "Trying a again" when
// its bytes come.
TEST(ProgressView, ARetryIsToldUntilTheFileIsCheckedAgain) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{2});
  v.tell(event::Checked{"a", true});
  v.tell(event::Updating{"a"});
  v.receive("a", 10, 10);
  event::AttemptFailed failure;
  failure.name = "a";
  failure.fault = event::Fault::Refused;
  failure.again = true;
  v.tell(failure);
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Trying a again: the server refused it");
  v.tell(event::Checked{"b", false});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Retrying) << "b is checked, a still waits";
  v.tell(event::Checked{"a", true});
  v.tell(event::Updating{"a"});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Checking) << "no bytes told yet, nor the size";
  v.receive("a", 0, std::nullopt);
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Trying a again: 0 bytes");
  v.tell(event::Placed{"a"});
  EXPECT_EQ(v.view.snapshot().phase, Phase::Checking);
  // A retry whose file turns out current at its turn is not told any longer.
  v.tell(event::Updating{"c"});
  failure.name = "c";
  v.tell(failure);
  EXPECT_EQ(v.view.snapshot().phase, Phase::Retrying);
  v.tell(event::Checked{"c", false});
  // Four Checked events have come for a manifest of 2, since a was checked twice and c came on
  // top; the text stays at 2 of 2.
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "Checking game files: 2 of 2");
}

// "and N more" counts the files of the update still to download, and goes down as they are
// placed, whatever the number of downloads under way ahead.
TEST(ProgressView, TheCountOfOtherFilesGoesDownAsTheyArePlaced) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{263});
  const auto name = [](int i) { return "f" + std::to_string(i); };
  // All names are known as stale before the first step, so the count starts at its full height:
  // 263 files less the one being updated.
  for (int i = 0; i < 263; ++i) v.tell(event::Found{name(i), 10});
  std::vector<std::size_t> counts;
  for (int i = 0; i < 263; ++i) {
    v.tell(event::Checked{name(i), true});
    v.tell(event::Updating{name(i)});
    v.tell(event::Ahead{8, 40});  // as many ahead at every step
    v.receive(name(i).c_str(), 5, 10);
    // Taken while the file is under way, before it is placed. At step i the files after it remain,
    // 262 - i of them, although Ahead tells 8 at every step.
    counts.push_back(v.view.snapshot().others);
    v.receive(name(i).c_str(), 10, 10);
    v.tell(event::Placed{name(i)});
  }
  EXPECT_EQ(counts.front(), 262u);
  EXPECT_EQ(counts.back(), 0u);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[i - 1] - 1);
  ProgressSnapshot s = v.view.snapshot();
  // The last file is placed by now, so the phase and the name are set by hand to get the download
  // text. With no other file left it must not say "and 0 more".
  s.phase = Phase::Downloading;
  s.name = "f262";
  s.others = 0;
  EXPECT_EQ(updater::statusText(s).find(" more"), std::string::npos);
}

// The bytes the display tells never go down while it says "Updating": not when a download ahead
// is dropped, nor when one reaches its step (it leaves the bytes ahead before its own bytes are
// told). A file tried again says so, and its figure starts from what the new attempt has.
TEST(ProgressView, TheFigureNeverGoesBackUntilTheFileIsTriedAgain) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{3});
  v.tell(event::Found{"b", 6 * MiB});
  v.tell(event::Found{"d", 2 * MiB});
  v.tell(event::Updating{"a"});
  v.receive("a", 2 * MiB, 4 * MiB);
  v.tell(event::Ahead{2, 6 * MiB});  // b nearly there, d with 1 MiB
  EXPECT_EQ(v.view.snapshot().bytes, 8 * MiB);
  // The sum is now 2 + 5 = 7 MiB, and the 8 already shown is held. It also covers the next step, 3
  // + 5 = 8; the figure moves again at 4 + 5 = 9.
  v.tell(event::Ahead{1, 5 * MiB});  // d's download ahead failed: its step tries it again
  ProgressSnapshot s = v.view.snapshot();
  EXPECT_EQ(s.bytes, 8 * MiB) << "went back within the display of a";
  v.receive("a", 3 * MiB, 4 * MiB);
  EXPECT_EQ(v.view.snapshot().bytes, 8 * MiB);
  v.receive("a", 4 * MiB, 4 * MiB);
  EXPECT_EQ(v.view.snapshot().bytes, 9 * MiB);
  v.tell(event::Placed{"a"});
  v.tell(event::Updating{"b"});
  v.tell(event::Ahead{0, 0});  // b is no longer ahead, its own bytes not told yet
  // 4 MiB of a and 10 bytes less than 5 MiB of b come to just under the 9 MiB shown, so the figure
  // holds. The next event passes it by 10 bytes.
  v.receive("b", 5 * MiB - 10, 6 * MiB);
  EXPECT_EQ(v.view.snapshot().bytes, 9 * MiB) << "went back from a's display to b's";
  v.receive("b", 5 * MiB + 10, 6 * MiB);
  EXPECT_EQ(v.view.snapshot().bytes, 9 * MiB + 10);
  // b does not match: tried again, from 0, and told as tried again.
  v.receive("b", 6 * MiB, 6 * MiB);
  event::AttemptFailed failure;
  failure.name = "b";
  failure.again = true;
  v.tell(failure);
  v.tell(event::Checked{"b", true});
  v.tell(event::Updating{"b"});
  v.receive("b", MiB, 6 * MiB);
  s = v.view.snapshot();
  EXPECT_TRUE(s.again);
  // The figure had reached 10 MiB; the failed attempt releases it, so the bytes of the first
  // download of b no longer count.
  EXPECT_EQ(s.bytes, 5 * MiB) << "a's 4 MiB and what the new attempt has";
  // 4 for a, 6 for b and 2 for d, which still has to come at its own step.
  EXPECT_EQ(updater::statusText(s), "Trying b again: 5.0 MiB of 12.0 MiB");
  v.receive("b", 2 * MiB, 6 * MiB);
  EXPECT_EQ(v.view.snapshot().bytes, 6 * MiB);
  // The next file is updated for the first time.
  v.receive("b", 6 * MiB, 6 * MiB);
  v.tell(event::Placed{"b"});
  v.tell(event::Updating{"c"});
  v.receive("c", 0, MiB);
  s = v.view.snapshot();
  EXPECT_FALSE(s.again);
  // c was not found by the look-ahead and joins the total when its size is told: 4 + 6 + 2 + 1 =
  // 13 MiB. The one more is d.
  EXPECT_EQ(updater::statusText(s), "Updating c and 1 more: 10.0 MiB of 13.0 MiB");
}

// A download that starts over within its attempt (a patch that failed, the whole file next) is
// told as tried again; names given up are counted for the end.
TEST(ProgressView, AStartOverIsToldAsTriedAgainAndTheEndCountsWhatWasGivenUp) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{2});
  v.tell(event::Updating{"game.bin"});
  v.receive("game.bin", 300, 1000);
  EXPECT_FALSE(v.view.snapshot().again);
  v.receive("game.bin", 100, 50000);
  const ProgressSnapshot s = v.view.snapshot();
  EXPECT_TRUE(s.again);
  EXPECT_EQ(s.bytes, 100u);
  event::AttemptFailed gaveUp;
  gaveUp.name = "game.bin";
  v.tell(gaveUp);
  v.tell(event::Done{});
  EXPECT_EQ(updater::statusText(v.view.snapshot()), "1 game file could not be updated");
}

// One thread tells events while another takes snapshots, so the view has to do its own locking.
// The test's clock is a plain variable without a lock and must not be moved while the thread runs.
TEST(ProgressView, SnapshotsWhileEventsComeOnAnotherThread) {
  ClockedView v;
  v.tell(event::Checking{"agent"});
  v.tell(event::ManifestTaken{100000});
  std::thread pass([&] {
    // The same name each time: the count goes by events, not by distinct names.
    for (int i = 0; i < 100000; ++i) v.tell(event::Checked{"f", false});
  });
  std::size_t seen = 0;
  // Reads until the last event has arrived, so that snapshots and events overlap. A count that
  // falls between two snapshots would show a torn or stale state.
  while (seen < 100000) {
    const std::size_t now = v.view.snapshot().checked;
    ASSERT_GE(now, seen);
    seen = now;
  }
  pass.join();
  EXPECT_EQ(v.view.snapshot().checked, 100000u);
}

TEST(BothObservers, TellsEachEventToBothInOrder) {
  // Writes its tag and the index of the event's alternative in the variant. Both observers share
  // one log, which shows the order between them; it is held by reference and so has to outlive
  // them.
  struct Names : updater::PassObserver {
    std::vector<std::string>& log;
    std::string tag;
    Names(std::vector<std::string>& l, std::string t) : log(l), tag(std::move(t)) {}
    void onEvent(const updater::PassEvent& e) override {
      log.push_back(tag + std::to_string(e.index()));
    }
  };
  std::vector<std::string> log;
  Names first(log, "1:"), second(log, "2:");
  updater::BothObservers both(first, second);
  both.onEvent(event::Checking{"x"});
  both.onEvent(event::Done{});
  // The index of Done is computed, so adding an event type before it does not break the test.
  // Checking is expected at index 0 and has to stay the first alternative.
  const std::string done = std::to_string(updater::PassEvent(event::Done{}).index());
  EXPECT_EQ(log, (std::vector<std::string>{"1:0", "2:0", "1:" + done, "2:" + done}));
}

}  // namespace
