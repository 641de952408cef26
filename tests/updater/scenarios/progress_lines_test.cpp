// The whole output of a pass through the progress lines, and the events that write no line
// (the manifest taken, each line checked, the bytes of a download).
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
#include "updater/progress/pass_events.h"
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

TEST_F(UpdatePass, WritesTheProgressLinesOfWhatItDoes) {
  const std::string A = "content of a\n", B = "content of b\n", C = "content of c\n";
  writeFile("a", A);
  writeFile("b", "old content\n");
  serve({{"version.dat", {{200, "a," + md5Of(A) + "\nb," + md5Of(B) + "\nc," + md5Of(C) + "\n"}}},
         {"b", {{200, B}}},
         {"c", {{200, "damaged"}, {200, C}}}});

  std::ostringstream out;
  EXPECT_EQ(pass(out), updater::PassEnd::Done);
  EXPECT_EQ(out.str(),
            "Currently checking to verify that your client is up to date...Brannix/1.0\n"
            " \n"
            "Updating file: b\n"
            "OK!\n"
            "Updating file: c\n"
            "Error found; re-doing!\n"
            "MD5 Got: " +
                md5Of("damaged") + " ; Wanted:  " + md5Of(C) +
                "\n"
                "Updating file: c\n"
                "OK!\n"
                "All Done!\n");
  EXPECT_EQ(readFile("c"), C);
}

// Lines whose MD5 is what the server sends but whose size or SHA-256 is not: each attempt
// reports the check that failed, not two equal MD5 digests, and the give-up line follows the last
// attempt's report.
TEST_F(UpdatePass, ReportsTheCheckThatFailedAndGivesUpAfterTheLastReport) {
  const std::string A = "content of a\n", B = "content of b\n";
  serve({{"version.dat",
          {{200, "a," + md5Of(A) + ",size=" + std::to_string(A.size() + 5) + "\nb," + md5Of(B) +
                     ",sha256=" + sha256Of("other") + "\n"}}},
         {"a", {{200, A}}},
         {"b", {{200, B}}}});

  std::ostringstream out;
  EXPECT_EQ(pass(out), updater::PassEnd::Done);
  const std::string sizeReport =
      "Size Got: 13 ; Wanted:  18\n"
      "The download of a (13 bytes) does not match its line; the "
      "local file is kept.\n";
  const std::string shaReport = "SHA-256 Got: " + sha256Of(B) + " ; Wanted:  " + sha256Of("other") +
                                "\nThe download of b (13 bytes) does not match its line; the "
                                "local file is kept.\n";
  std::string again;
  for (int attempt = 1; attempt < 3; ++attempt) {
    again += "Updating file: a\nError found; re-doing!\n" + sizeReport +
             "Updating file: b\nError found; re-doing!\n" + shaReport;
  }
  EXPECT_EQ(out.str(), testsupport::CHECKING + again + "Updating file: a\n" + sizeReport +
                           "Giving up on a after 3 attempts.\nUpdating file: b\n" + shaReport +
                           "Giving up on b after 3 attempts.\nAll Done!\n");
  EXPECT_FALSE(std::filesystem::exists("a"));
}

// Bytes that come in ten pieces, each more than a piece of a download's writer.
std::string slowBody(char fill) { return std::string(std::size_t{3} << 20, fill); }

// A current file listed twice, a stale one with its size and a missing one without, both slow,
// a line without a digest and one with an unusable name: the manifest counts the four lines that
// name a file, each of them is checked at its step, and the downloads the steps wait for tell
// their bytes as they grow.
TEST_F(UpdatePass, TellsTheManifestEachLineCheckedAndTheBytesOfEachDownload) {
  const std::string current = "current content\n", stale = slowBody('s'), missing = slowBody('m');
  const std::map<std::string, std::string> sizes{{"stale", stale}, {"missing", missing}};
  writeFile("current", current);
  writeFile("stale", "old content\n");
  const std::string manifest = "current," + md5Of(current) + "\nstale," + md5Of(stale) +
                               ",size=" + std::to_string(stale.size()) +
                               ",sha256=" + sha256Of(stale) + "\nmissing," + md5Of(missing) +
                               "\nnotes without a digest\n../outside," + md5Of("x") + "\ncurrent," +
                               md5Of(current) + "\n";
  const std::chrono::milliseconds pace(100);
  serve({{"version.dat", {{200, manifest}}},
         {"stale", {{.body = stale, .pace = pace}}},
         {"missing", {{.body = missing, .pace = pace}}}});
  updater::PassOptions atEachStep;
  atEachStep.transfers = 1;  // every download waited for at its step

  const Observed observed = runPass(atEachStep);
  EXPECT_EQ(observed.all,
            (std::vector<std::string>{"checking Brannix/1.0", "manifest lists 5", "current current",
                                      "stale stale", "updating stale", "placed stale",
                                      "stale missing", "updating missing", "placed missing",
                                      "skipped", "current current", "done"}));
  EXPECT_EQ(readFile("stale"), stale);

  std::map<std::string, std::vector<Observed::Receipt>> byName;
  for (const Observed::Receipt& receipt : observed.received)
    byName[receipt.name].push_back(receipt);
  ASSERT_EQ(byName.size(), 2u) << "received for other names than the two downloads";
  for (const auto& [name, receipts] : byName) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(sizes.contains(name));
    const std::uint64_t size = sizes.at(name).size();
    std::uint64_t before = 0;
    bool between = false;  // some bytes told, not yet all
    for (const Observed::Receipt& receipt : receipts) {
      ASSERT_GT(receipt.after, 0u);
      EXPECT_EQ(observed.all[receipt.after - 1], "updating " + name);
      EXPECT_EQ(observed.all.at(receipt.after), "placed " + name);
      EXPECT_GE(receipt.bytes, before);
      EXPECT_LE(receipt.bytes, size);
      before = receipt.bytes;
      between = between || (receipt.bytes > 0 && receipt.bytes < size);
      if (name == "stale") {
        EXPECT_EQ(receipt.total, size) << "the line's size";
      } else {
        EXPECT_EQ(receipt.total, std::nullopt) << "a line without a size";
      }
    }
    EXPECT_TRUE(between) << "no bytes told while the download was under way";
  }
}

}  // namespace
