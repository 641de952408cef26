// The text of every progress line ProgressLines writes for the pass's events.
#include "updater/progress/pass_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher_texts.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/updatefiles.h"

namespace {

namespace event = updater::event;
using event::Fault;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;
using updatertest::Observed;
using updatertest::UpdatePass;

// Text in memory that remembers what had been written when it was last flushed.
class FlushedText : public std::stringbuf {
 public:
  std::string flushed;

 protected:
  int sync() override {
    flushed = str();
    return 0;
  }
};

struct LineCase {
  const char* label;
  updater::PassEvent event;
  std::string text;  // what ProgressLines writes for it
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

const std::string GOT = "9e107d9d372bb6826bd81d3542a419d6";
const std::string WANTED = "0ade9a15cd8c6ed3eceb2c0e9bb7f7b6";
const std::string SHA_GOT = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";
const std::string SHA_WANTED = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A failed attempt at "a": again after its first attempt, or given up after its third.
event::AttemptFailed failed(Fault fault, bool again) {
  event::AttemptFailed failure;
  failure.name = "a";
  failure.fault = fault;
  failure.again = again;
  failure.attempts = again ? 1 : 3;
  return failure;
}

std::vector<LineCase> lineCases() {
  event::AttemptFailed mismatch = failed(Fault::Mismatch, true);
  mismatch.md5Got = GOT;
  mismatch.md5Wanted = WANTED;
  mismatch.size = 13;
  event::AttemptFailed givenUp = mismatch;
  givenUp.again = false;
  givenUp.attempts = 3;
  event::AttemptFailed checked = mismatch;
  checked.checked = true;
  checked.sha256Got = SHA_GOT;
  checked.sha256Wanted = SHA_WANTED;
  event::AttemptFailed sizeOnly = givenUp;  // a line with a size but no SHA-256
  sizeOnly.checked = true;
  sizeOnly.size = 14;
  sizeOnly.sizeWanted = 14;
  // The line's MD5 is what arrived, its size or SHA-256 is not: only what differs is told.
  event::AttemptFailed wrongSize = sizeOnly;
  wrongSize.md5Got = WANTED;
  wrongSize.sizeWanted = 13;
  event::AttemptFailed wrongSha = checked;
  wrongSha.md5Got = WANTED;
  wrongSha.sizeWanted = 13;
  event::AttemptFailed allWrong = wrongSha;
  allWrong.md5Got = GOT;
  allWrong.sizeWanted = 12;
  allWrong.again = false;
  allWrong.attempts = 3;
  event::AttemptFailed tooLong = failed(Fault::TooLong, true);
  tooLong.limit = 13;
  tooLong.listedLimit = true;
  event::AttemptFailed unsized = failed(Fault::TooLong, false);
  unsized.limit = 65536;
  event::AttemptFailed refused = failed(Fault::Refused, true);
  refused.code = 503;
  event::AttemptFailed refusedLast = failed(Fault::Refused, false);
  refusedLast.code = 404;
  return {
      {"Checking", event::Checking{"Brannix/1.0"},
       "Currently checking to verify that your client is up to date...Brannix/1.0\n \n"},
      {"ManifestTaken", event::ManifestTaken{3}, ""},
      {"CheckedCurrent", event::Checked{"a", false}, ""},
      {"CheckedStale", event::Checked{"a", true}, ""},
      {"Skipped", event::Skipped{}, ""},
      {"Updating", event::Updating{"data/a.pak"}, "Updating file: data/a.pak\n"},
      {"Received", event::Received{"a", 10, 20, 1}, ""},
      {"Found", event::Found{"a", 20}, ""},
      {"Ahead", event::Ahead{3, 4096}, ""},
      {"Reading", event::Reading{"a", 10, 20}, ""},
      {"Placed", event::Placed{"a"}, "OK!\n"},
      {"MismatchAgain", mismatch,
       "Error found; re-doing!\nMD5 Got: " + GOT + " ; Wanted:  " + WANTED + "\n"},
      {"MismatchGivenUp", givenUp,
       "MD5 Got: " + GOT + " ; Wanted:  " + WANTED + "\nGiving up on a after 3 attempts.\n"},
      {"MismatchOfACheckedLineAgain", checked,
       "Error found; re-doing!\nMD5 Got: " + GOT + " ; Wanted:  " + WANTED +
           "\nSHA-256 Got: " + SHA_GOT + " ; Wanted:  " + SHA_WANTED +
           "\nThe download of a (13 bytes) does not match its line; the local file is kept.\n"},
      {"MismatchOfALineWithOnlyASizeGivenUp", sizeOnly,
       "MD5 Got: " + GOT + " ; Wanted:  " + WANTED +
           "\nThe download of a (14 bytes) does not match its line; the local file is kept.\n"
           "Giving up on a after 3 attempts.\n"},
      {"WrongSizeGivenUp", wrongSize,
       "Size Got: 14 ; Wanted:  13\n"
       "The download of a (14 bytes) does not match its line; the local file is kept.\n"
       "Giving up on a after 3 attempts.\n"},
      {"WrongSha256Again", wrongSha,
       "Error found; re-doing!\nSHA-256 Got: " + SHA_GOT + " ; Wanted:  " + SHA_WANTED +
           "\nThe download of a (13 bytes) does not match its line; the local file is kept.\n"},
      {"AllThreeWrongGivenUp", allWrong,
       "MD5 Got: " + GOT + " ; Wanted:  " + WANTED +
           "\nSize Got: 13 ; Wanted:  12\nSHA-256 Got: " + SHA_GOT + " ; Wanted:  " + SHA_WANTED +
           "\nThe download of a (13 bytes) does not match its line; the local file is kept.\n"
           "Giving up on a after 3 attempts.\n"},
      {"LongerThanItsListedSizeAgain", tooLong,
       "The download of a is longer than its listed 13 bytes; the local file is kept.\n"},
      {"LongerThanTheUnsizedBoundGivenUp", unsized,
       "The download of a is longer than the 65536 bytes a file without a listed size may have; "
       "the local file is kept.\nGiving up on a after 3 attempts.\n"},
      {"RefusedAgain", refused, "The server answered 503 for a; the local file is kept.\n"},
      {"RefusedGivenUp", refusedLast,
       "The server answered 404 for a; the local file is kept.\n"
       "Giving up on a after 3 attempts.\n"},
      {"OutOfDate", event::OutOfDate{"www.talvori.example"},
       "This updater is out of date. Please redownload it from the website at "
       "www.talvori.example\n \n"},
      {"Done", event::Done{}, "All Done!\n"},
  };
}

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLine, IsWrittenWithItsLineFeedAndFlushed) {
  FlushedText text;
  std::ostream out(&text);
  updater::ProgressLines lines(out);
  lines.onEvent(GetParam().event);
  EXPECT_EQ(text.str(), GetParam().text);
  EXPECT_EQ(text.flushed, GetParam().text) << "not flushed";
}

INSTANTIATE_TEST_SUITE_P(EveryEvent, ProgressLine, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The wiring from the pass's events to the text: the whole output of a pass over a current file,
// a stale one and a missing one whose first download does not match.

// The last line may end without a line end and without a comma: it names a file but gives no
// digest. Nothing is told of it, not even once its name was given up (each Checked is a line's
// with a digest field, so the count of lines checked stays within the manifest's count).
TEST_F(UpdatePass, ALastLineWithoutADigestIsNotCheckedOnceItsNameIsGivenUp) {
  const std::string wrong(32, 'f');  // a digest no download has
  settings.limits.attemptsPerName = 1;
  serve({{"version.dat", {{200, "a," + wrong + "\nb," + md5Of("b") + "\na"}}},
         {"a", {{200, "a"}}},
         {"b", {{200, "b"}}}});

  EXPECT_EQ(runPass().all,
            (std::vector<std::string>{
                "checking Brannix/1.0", "manifest lists 2", "stale a", "updating a",
                "failed a: mismatch, given up after 1" + updatertest::md5Report(md5Of("a"), wrong),
                "stale b", "updating b", "placed b", "done"}));
}

}  // namespace
