/*
 * Runs the update pass in a temporary working directory against answers scripted per test, and
 * judges it from outside: by the steps it told, the files it left, the requests it made and how it
 * ended. The larger groups are tables of rows (PassCase, AbandonCase, HandOffCase) that one
 * parameterised test plays through: write the local files, serve() the answers, run the pass,
 * compare. Answers and the request log outlive a single pass, so tests that loop over cases
 * measure requests from a count taken before each run. Tests that need the steps of a pass that
 * fails, stops or hands off give a Recorder to pass(), because runPass() returns steps just for a
 * pass that handled its whole manifest.
 */
#include "updater/updatefiles.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "names/names.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/update_pass.h"
#include "updater/pass/patch.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::Files;
using updatertest::filesHere;
using updatertest::md5Report;
using updatertest::outOfDateStep;
using updatertest::PassShape;
using updatertest::passSteps;
using updatertest::Served;
using updatertest::startedSteps;
using updatertest::StopWhen;
using updatertest::LoopbackPass;
using updatertest::UpdatePass;

// Whether a kept download holds bytes.
bool keptDownloadHoldsBytes(std::size_t downloads = 1) {
  // The names come back relative to the working directory, so they can be handed to file_size as
  // they are.
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  // A kept file of zero bytes does not count: it shows that a download was opened, not that
  // anything arrived. With `downloads` at 3, three files with bytes must be there at the same
  // moment. The cast is needed because count_if returns a signed count and `downloads` is
  // unsigned.
  return static_cast<std::size_t>(std::ranges::count_if(
             kept, [](const std::string& name) { return fs::file_size(name) > 0; })) >= downloads;
}

// One row of the table: the state before the pass, the server's answers, and what must be told and
// left behind. The test wraps `steps` with passSteps() and adds "version.dat" to `after` itself,
// so a row names neither.
struct PassCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters and digits.
  const char* label;
  Files local;                     // the working directory before the pass
  // "version.dat" is required in each row, also for an empty manifest: the test looks it up with
  // at(), which throws when it is absent.
  Served served;                   // "version.dat" and the listed files
  std::vector<std::string> steps;  // what the pass tells between "checking" and "done"
  // Complete, not a selection: the names here plus "version.dat" are compared as a set with what
  // lies in the directory, so a file that should stay untouched has to be listed too.
  Files after;                     // files expected afterwards, besides "version.dat"
};

// Found by GoogleTest through argument-dependent lookup, so it has to stand in the namespace of
// PassCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.label; }

// Digests in the manifests are computed from the same strings the server sends, so a row's listing
// and its answers cannot drift apart. Where a row wants a mismatch, it serves other bytes
// ("damaged") or lists a digest that cannot compare equal.
std::vector<PassCase> passCases() {
  // B ends in CR LF and C has a NUL inside, so a text-mode write or a C-string copy anywhere on
  // the way would change them. C needs its length of 3 spelled out, as a string built from the
  // bare literal would end at the NUL.
  const std::string A = "content of a\n", B = "content of b\r\n", C = std::string("c\0c", 3);
  const std::string OLD = "old content\n";
  // A digest in upper-case letters is compared as written and so never equals md5Of(A). Lines that
  // list it use up their attempts although the server sends A, and the bytes of the last download
  // stay in place. This differs from a SHA-256, where a later test accepts upper case.
  const std::string upperA = "0ADE9A15CD8C6ED3ECEB2C0E9BB7F7B6";
  // A failed file goes to the back of the queue and has three attempts in all, counted per name.
  // In DuplicateLinesSeeEachDownload the lines are a, b, a: the first a gets "damaged" and is
  // queued again, b is placed, the second a line downloads the right bytes, and the queued retry
  // then finds the file current and tells nothing. In AttemptsCountPerNameAcrossDuplicateLines
  // three lines use up the attempts, the fourth is passed over, and the last line, with the right
  // digest, finds A already there.
  return {
      {"EmptyManifest", {}, {{"version.dat", {{200, ""}}}}, {}, {}},
      {"CurrentStaleAndMissingFiles",
       {{"a", A}, {"b", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\nb," + md5Of(B) + "\nc," + md5Of(C) + "\n"}}},
        {"a", {{200, "a must not be fetched"}}},
        {"b", {{200, B}}},
        {"c", {{200, C}}}},
       {"updating b", "placed b", "updating c", "placed c"},
       {{"a", A}, {"b", B}, {"c", C}}},
      {"CrLfLinesExtraFieldsAndNoFinalLineFeed",
       {},
       {{"version.dat",
         {{200, "a," + md5Of(A) + "\r\nb,\t " + md5Of(B) + " \v\f,extra,fields\r\nc," + md5Of(C)}}},
        {"a", {{200, A}}},
        {"b", {{200, B}}},
        {"c", {{200, C}}}},
       {"updating a", "placed a", "updating b", "placed b", "updating c", "placed c"},
       {{"a", A}, {"b", B}, {"c", C}}},
      {"BlanksBelongToTheName",
       {{"a.txt", A}},
       {{"version.dat", {{200, "a.txt," + md5Of(A) + "\n a.txt ," + md5Of(B) + "\n"}}},
        {" a.txt ", {{200, B}}}},
       {"updating  a.txt ", "placed  a.txt "},
       {{"a.txt", A}, {" a.txt ", B}}},
      {"DuplicateLineFindsTheFileCurrentTheSecondTime",
       {{"a", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\na," + md5Of(A) + "\n"}}}, {"a", {{200, A}}}},
       {"updating a", "placed a"},
       {{"a", A}}},
      {"DuplicateLinesSeeEachDownload",
       {{"a", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\nb," + md5Of(B) + "\na," + md5Of(A) + "\n"}}},
        {"a", {{200, "damaged"}, {200, A}}},
        {"b", {{200, B}}}},
       {"updating a", "failed a: mismatch, again" + md5Report(md5Of("damaged"), md5Of(A)),
        "updating b", "placed b", "updating a", "placed a"},
       {{"a", A}, {"b", B}}},
      {"AnotherNameOfADownloadedFileFindsItCurrent",
       {{"a", OLD}},
       {{"version.dat",
         {{200, "./a," + md5Of(A) + "\na," + md5Of(A) + "\n.//a," + md5Of(A) + "\n"}}},
        {"a", {{200, A}}}},
       {"updating ./a", "placed ./a"},
       {{"a", A}}},
      {"LinesWithoutDigestAreDroppedSilently",
       {{"a", A}, {"notes without comma\n", OLD}},
       {{"version.dat", {{200, "\n\r\nnotes without comma\n" + std::string("a,") + md5Of(A)}}},
        {"notes without comma\n", {{200, "must not be fetched"}}}},
       {},
       {{"a", A}, {"notes without comma\n", OLD}}},
      {"ManifestErrorPageIsStoredAndReadAsManifest",
       {},
       {{"version.dat", {{404, "<html>\n<h1>Not Found</h1>\n</html>\n"}}}},
       {},
       {}},
      {"UpperCaseDigestIsRetriedThenGivenUp",
       {},
       {{"version.dat", {{200, "a," + upperA + "\nb," + md5Of(B) + "\n"}}},
        {"a", {{200, A}}},
        {"b", {{200, B}}}},
       {"updating a", "failed a: mismatch, again" + md5Report(md5Of(A), upperA), "updating b",
        "placed b", "updating a", "failed a: mismatch, again" + md5Report(md5Of(A), upperA),
        "updating a", "failed a: mismatch, given up after 3" + md5Report(md5Of(A), upperA)},
       {{"a", A}, {"b", B}}},
      {"SecondDownloadMatchesAfterTheLinesBehindIt",
       {},
       {{"version.dat", {{200, "a," + md5Of(A) + ",x\nb," + md5Of(B) + "\n"}}},
        {"a", {{200, "damaged"}, {200, A}}},
        {"b", {{200, B}}}},
       {"updating a", "failed a: mismatch, again" + md5Report(md5Of("damaged"), md5Of(A)),
        "updating b", "placed b", "updating a", "placed a"},
       {{"a", A}, {"b", B}}},
      {"ErrorAnswerKeepsTheLocalFileAndIsRetried",
       {{"a", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\n"}}}, {"a", {{503, "busy"}, {200, A}}}},
       {"updating a", "failed a: answered 503, again", "updating a", "placed a"},
       {{"a", A}}},
      {"PersistentErrorAnswerIsGivenUp",
       {{"a", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\n"}}}, {"a", {{404, "not here"}}}},
       {"updating a", "failed a: answered 404, again", "updating a",
        "failed a: answered 404, again", "updating a", "failed a: answered 404, given up after 3"},
       {{"a", OLD}}},
      {"FollowedRedirectIsNoErrorAnswer",
       {{"a", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\nb," + md5Of(B) + "\n"}}},
        {"a", {{301, "", false, "mirror/a"}}},
        {"mirror/a", {{200, A}}},
        {"b", {{302, "", false, "mirror/b"}}},
        {"mirror/b", {{200, B}}}},
       {"updating a", "placed a", "updating b", "placed b"},
       {{"a", A}, {"b", B}}},
      {"RedirectToAnErrorPageKeepsTheLocalFile",
       {{"a", OLD}, {"b", OLD}},
       {{"version.dat", {{200, "a," + md5Of(A) + "\nb," + md5Of(B) + "\n"}}},
        {"a", {{302, "", false, "gone/a"}, {200, A}}},
        {"b", {{302, "", false, "forbidden/b"}}},
        {"forbidden/b", {{403, "forbidden"}}}},
       {"updating a", "failed a: answered 404, again", "updating b",
        "failed b: answered 403, again", "updating a", "placed a", "updating b",
        "failed b: answered 403, again", "updating b", "failed b: answered 403, given up after 3"},
       {{"a", A}, {"b", OLD}}},
      {"AttemptsCountPerNameAcrossDuplicateLines",
       {},
       {{"version.dat",
         {{200, "a," + upperA + "\na," + upperA + "\na," + upperA + "\na," + upperA + "\nb," +
                    md5Of(B) + "\na," + md5Of(A) + "\n"}}},
        {"a", {{200, A}}},
        {"b", {{200, B}}}},
       {"updating a", "failed a: mismatch, again" + md5Report(md5Of(A), upperA), "updating a",
        "failed a: mismatch, again" + md5Report(md5Of(A), upperA), "updating a",
        "failed a: mismatch, given up after 3" + md5Report(md5Of(A), upperA), "updating b",
        "placed b"},
       {{"a", A}, {"b", B}}},
      {"LauncherNameInAnotherCaseIsAnOrdinaryFile",
       {},
       {{"version.dat", {{200, "Brannix.exe," + md5Of(A) + "\n"}}}, {"Brannix.exe", {{200, A}}}},
       {"updating Brannix.exe", "placed Brannix.exe"},
       {{"Brannix.exe", A}}},
      {"CurrentLauncherStartsNoHandOff",
       {{"brannix.exe", A}},
       {{"version.dat", {{200, "brannix.exe," + md5Of(A) + "\n"}}},
        {"brannix.exe", {{200, B}}},
        {"patch.bat", {{200, C}}}},
       {},
       {{"brannix.exe", A}}},
      {"FileInAnExistingSubdirectory",
       {{"data/keep", ""}},
       {{"version.dat", {{200, "data/a.pak," + md5Of(A) + "\n"}}}, {"data/a.pak", {{200, A}}}},
       {"updating data/a.pak", "placed data/a.pak"},
       {{"data/keep", ""}, {"data/a.pak", A}}},
  };
}

// UpdatePass brings the temporary directory and the server, WithParamInterface brings GetParam().
// The class is needed because TEST_P takes its fixture from a class that has both.
class PassCases : public UpdatePass, public ::testing::WithParamInterface<PassCase> {};

// Plays one row. Steps, contents and names are compared separately: the content check finds a
// wrong or missing file, and the name set finds one that should not exist, such as a leftover
// temporary.
TEST_P(PassCases, TellsItsStepsAndLeavesTheFiles) {
  const PassCase& c = GetParam();
  for (const auto& [name, content] : c.local) {
    // A plain name such as "a" has an empty parent path, which must not reach create_directories;
    // "data/keep" has the parent "data", which has to exist before writeFile can create the file
    // in it.
    if (fs::path(name).has_parent_path()) fs::create_directories(fs::path(name).parent_path());
    writeFile(name, content);
  }
  serve(c.served);

  // runPass() itself expects the pass to end with its lines handled, so the row's steps are framed
  // by "checking" and "done" and nothing may come after them.
  EXPECT_EQ(runPass().steps, passSteps(c.steps));

  Files expected = c.after;
  // The stored manifest is whatever the last answer's body was, whatever its status: in
  // ManifestErrorPageIsStoredAndReadAsManifest the 404 page ends up in version.dat, and its lines,
  // having no digest, are dropped.
  expected["version.dat"] = c.served.at("version.dat").back().body;
  std::set<std::string> expectedNames;
  for (const auto& [name, content] : expected) {
    expectedNames.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  // filesHere() leaves out the digest memory that a finished pass writes, so the rows need not
  // mention it.
  EXPECT_EQ(filesHere(), expectedNames);
  // A set with one element means that the manifest request and the file requests carried the same
  // agent string.
  EXPECT_EQ(agents(), std::set<std::string>{"Brannix/1.0"});
}

// GoogleTest calls passCases() while it registers the tests, before any fixture is set up, so the
// table must not touch the working directory or the server.
INSTANTIATE_TEST_SUITE_P(Manifests, PassCases, ::testing::ValuesIn(passCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The working directory is moved one level down, which puts "victim" just outside it. The server
// has an answer for each bad name, so a name that was let through would show up as a request, a
// step and a changed or new file rather than as a harmless 404.
TEST_F(UpdatePass, NamesOutsideTheWorkingDirectoryAreNeitherReadNorFetchedNorWritten) {
  fs::create_directory("game");
  writeFile("victim", "outside\n");
  fs::current_path("game");
  // `dir` stays the fixture's own directory after the move into "game", which makes this an
  // absolute path to the file that must survive.
  const std::string absolute = (dir / "victim").string();
  // Both slash directions and drive prefixes are covered. "sub/../../victim" enters a folder
  // before it climbs out, so looking at the start of a name is not enough, and "sub/.." comes back
  // to the working directory itself.
  const std::string names[] = {"../victim", "..\\victim", "sub/../../victim", "sub/..",
                               absolute,    "\\victim",   "C:victim",         "c:\\victim"};
  std::string manifest;
  Served served;
  for (const std::string& name : names) {
    manifest += name + "," + md5Of("replaced") + "\n";
    served[name] = {{200, "replaced"}};
  }
  served["version.dat"] = {{200, manifest}};
  serve(served);

  // Such lines are passed over without a step, so the pass looks as if its manifest had been
  // empty.
  EXPECT_EQ(runPass().steps, passSteps({}));
  EXPECT_EQ(readFile(dir / "victim"), "outside\n");
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
  EXPECT_EQ(requests(), std::vector<std::string>{"/downloads/version.dat"});
}

// Covers names that stay inside the working directory but cannot be the name of a file: empty
// ones, ones that denote a folder, ones with backslashes, ones too long and ones with control
// characters.
TEST_F(UpdatePass, NamesThatCannotNameAFileAreSkippedAndTheNextLineStillRuns) {
  // Makes "folder" and "folder/sub" real directories, so those two entries test a name that is
  // well formed but already taken by a folder.
  fs::create_directories("folder/sub");
  // 256 is one more than the 255 bytes a path component may have, alone and below "dir/"; 4097 is
  // past the usual path limit of 4096. The control characters are escape, carriage return, NUL and
  // delete. The string with the NUL needs its length of 8, or it would end after "nul" and become
  // an ordinary name.
  const std::string names[] = {"",
                               ".",
                               "sub/",
                               "sub\\",
                               "back\\slash.dat",
                               "folder\\sub\\a.dat",
                               "sub/.",
                               "folder",
                               "folder/sub",
                               std::string(256, 'n'),
                               "dir/" + std::string(256, 'n'),
                               std::string(4097, 'n'),
                               "e\x1b[2J",
                               "fake\rAll Done!",
                               std::string("nul\0byte", 8),
                               "del\x7f"};
  std::string manifest;
  Served served;
  for (const std::string& name : names) {
    manifest += name + "," + md5Of("x") + "\n";
    served[name] = {{200, "x"}};
  }
  // Listed last on purpose: it is reached only when none of the lines before it ended the pass.
  manifest += "good," + md5Of("x") + "\n";
  served["good"] = {{200, "x"}};
  served["version.dat"] = {{200, manifest}};
  serve(served);

  const updatertest::Observed observed = runPass();
  EXPECT_EQ(observed.steps, passSteps({"updating good", "placed good"}));
  // Looks through `all`, not just the steps, since an escape character in any described event
  // could reach a terminal and be obeyed there.
  for (const std::string& event : observed.all) {
    EXPECT_EQ(event.find('\x1b'), std::string::npos) << event;
  }
  EXPECT_EQ(filesHere(), (std::set<std::string>{"good", "version.dat"}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"/downloads/version.dat", "/downloads/good"}));
}

// A size= or sha256= that cannot be read is a check the line declares and the pass cannot make:
// the file stays as it is (nothing read, fetched or written for it, whatever its MD5 says), and a
// line on standard error names it. A SHA-256 in upper case is the same digits.
TEST_F(UpdatePass, ALineWhoseCheckCannotBeReadLeavesItsFileAsItIsAndSaysSo) {
  // Three bytes long, so the "size=3" in the rows below is true and the fault of those rows lies
  // in another field or in the repetition.
  const std::string served = "new";
  const std::string md5 = md5Of(served);
  const std::string sha = testsupport::sha256Of(served);
  std::string upper = sha;
  // The cast to unsigned char comes first because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row has one thing that cannot be read. 4611686018427387905 is 2^62 + 1: it fits in 64
  // bits, so it is refused for being past a limit and not for overflowing, which the 23 digits of
  // "huge" do. The SHA-256 rows have 63 digits, 65 digits, and 64 characters of which the last is
  // no hex digit. "repeated" names the same size twice and is refused although the two agree.
  const std::pair<std::string, std::string> refused[] = {
      {"past-limit", "size=4611686018427387905,sha256=" + sha},
      {"huge", "size=99999999999999999999999"},
      {"not-a-number", "size=3x,sha256=" + sha},
      {"empty-size", "size=,sha256=" + sha},
      {"negative", "size=-3"},
      {"short-sha", "size=3,sha256=" + sha.substr(1)},
      {"long-sha", "sha256=" + sha + "0"},
      {"not-hex", "sha256=" + sha.substr(1) + "g"},
      {"repeated", "size=3,size=3,sha256=" + sha},
      // The MD5 alone would take what the server has: another size and SHA-256 than listed.
      {"md5-matches", "size=4611686018427387904000,sha256=" + std::string(64, '0')},
  };
  std::string manifest;
  Served answers;
  for (const auto& [name, fields] : refused) {
    // The local file holds "old" while the line lists the MD5 of "new". By its MD5 alone the file
    // is stale and would be fetched, so finding "old" afterwards proves that the unreadable field
    // stopped the line.
    writeFile(name, "old");
    manifest += name + "," + md5 + "," + fields + "\n";
    answers[name] = {{200, served}};
  }
  // The counterpart to the refused rows: true size, right SHA-256 in upper case, and therefore
  // updated as usual.
  manifest += "upper," + md5 + ",size=3,sha256=" + upper + "\n";
  answers["upper"] = {{200, served}};
  answers["version.dat"] = {{200, manifest}};
  serve(answers);

  // Capturing starts right before the pass and ends right after it, so the text holds what the
  // pass wrote to standard error and nothing from the checks below.
  testing::internal::CaptureStderr();
  const updatertest::Observed observed = runPass();
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(observed.steps, passSteps({"updating upper", "placed upper"}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"/downloads/version.dat", "/downloads/upper"}));
  EXPECT_EQ(readFile("upper"), served);
  for (const auto& [name, fields] : refused) {
    EXPECT_EQ(readFile(name), "old") << name;
    EXPECT_NE(told.find("version.dat: the line of \"" + name + "\""), std::string::npos)
        << name << " in: " << told;
  }
  // One line break per refused row: a line that was reported twice, a message for "upper", or any
  // other output on standard error would make the count differ.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), std::size(refused)) << told;
}

// 255 bytes is the longest component the file system takes, so a temporary named by adding
// something to the listed name could not be created for it. At 250 the name itself leaves five
// bytes to spare, too few for most additions.
TEST_F(UpdatePass, LongNamesUpToTheComponentLimitUpdate) {
  const std::string names[] = {std::string(250, 'a'), std::string(255, 'b')};
  std::string manifest;
  Served served;
  std::vector<std::string> steps;
  for (const std::string& name : names) {
    manifest += name + "," + md5Of(name) + "\n";
    // The name doubles as the content, which gives the two files different bytes and digests.
    served[name] = {{200, name}};
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  }
  served["version.dat"] = {{200, manifest}};
  serve(served);

  EXPECT_EQ(runPass().steps, passSteps(steps));
  for (const std::string& name : names) EXPECT_EQ(readFile(name), name);
}

// Four requests are the manifest and three attempts at "a". The remaining lines must find the
// attempts for the name used up instead of starting a count of their own.
TEST_F(UpdatePass, ThousandDuplicateLinesOfAFileThatNeverMatchesCostThreeDownloads) {
  std::string manifest;
  for (int i = 0; i < 1000; ++i) manifest += "a," + md5Of("wanted") + "\n";
  serve({{"version.dat", {{200, manifest}}}, {"a", {{200, "served"}}}});

  runPass();
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(UpdatePass, NewFilesGetTheUsualModeAndTheClientCanBeRun) {
  // The mask belongs to the whole process and may differ between machines. Fixing it at 022 makes
  // the expected modes exact, and the old value is put back before the checks.
  const mode_t mask = umask(022);
  serve({{"version.dat",
          {{200, "talvori.bin," + md5Of("#!/bin/sh\n") + "\ndata.pak," + md5Of("d") + "\n"}}},
         {"talvori.bin", {{200, "#!/bin/sh\n"}}},
         {"data.pak", {{200, "d"}}}});
  runPass();
  umask(mask);
  // 0755, which is 0777 less the mask 022.
  EXPECT_EQ(fs::status("talvori.bin").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // 0644, which is 0666 less the mask 022: an ordinary data file gets no execute bits.
  EXPECT_EQ(fs::status("data.pak").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Asks the system whether this user may really run the file, beyond what the mode bits say.
  EXPECT_EQ(access("talvori.bin", X_OK), 0);
}

// The id of a process that has ended.
pid_t deadProcess() {
  // The child leaves with _exit so that it neither runs the test program's exit handlers nor
  // flushes output buffers copied from the parent. waitpid is what makes the process disappear:
  // until it is reaped, an ended child still exists as a zombie and its id still counts as taken.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// A temporary carries the id of the process that made it. The pass removes one when that process
// is gone, and does so in the folders its manifest leads it to, not in the whole tree.
TEST_F(UpdatePass, TemporariesOfKilledRunsAreRemovedAndThoseOfLiveOnesKept) {
  fs::create_directories("maps");
  const std::string dead = ".brannix-" + std::to_string(deadProcess()) + "-0.tmp";
  // The parent is certain to be running and is not this process, so it can stand for another
  // launcher at work in the same directory.
  const std::string live = ".brannix-" + std::to_string(getppid()) + "-3.tmp";
  // "" and "maps/" are folders the pass works in; nothing listed lies in "untouched/", so even the
  // dead process's file is expected to remain there.
  for (const std::string folder : {"", "maps/", "untouched/"}) {
    // The empty prefix means the working directory, which create_directories needs spelled as ".".
    fs::create_directories(folder.empty() ? "." : folder);
    writeFile(folder + dead, "left by a killed run");
    writeFile(folder + live, "being written by another launcher");
  }
  serve(
      {{"version.dat", {{200, "maps/a.map," + md5Of("m") + "\n"}}}, {"maps/a.map", {{200, "m"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating maps/a.map", "placed maps/a.map"}));
  EXPECT_EQ(filesHere(), (std::set<std::string>{"version.dat", live, "maps/a.map", "maps/" + live,
                                                "untouched/" + dead, "untouched/" + live}));
}

// The body is 4096 bytes sent 10,000 times, about 41 MB, with no length announced. The bound of 64
// KiB can therefore not be checked up front and has to be applied to the bytes as they arrive.
TEST_F(UpdatePass, EndlessManifestFailsAtItsBoundAndLeavesNothingBehind) {
  settings.limits.manifestBytes = 64 * 1024;
  writeFile("version.dat", "earlier manifest\n");
  serve({{"version.dat", {{200, std::string(4096, 'm'), false, "", 10000}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  // Compared inside EXPECT_TRUE, so a failure does not print a file that might hold tens of
  // thousands of bytes.
  EXPECT_TRUE(readFile("version.dat") == "earlier manifest\n");
  // The manifest's temporary must be gone as well: a broken manifest is not kept for a later pass.
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
}

// Only regular files are read for their digest: a FIFO would hold the pass for ever, a device
// never ends, and a file whose size already marks it stale is not read at all.
TEST_F(UpdatePass, SpecialFilesUnderListedNamesAreStaleAndReplaced) {
  // Opening a FIFO for reading waits for a writer, and none will come here. Reading it for a
  // digest would hang the test instead of failing it, and ASSERT stops early if the FIFO could not
  // be made.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  fs::create_symlink("/dev/zero", "zero");
  fs::create_symlink("fifo", "fifo-link");
  writeFile("sparse", "");
  // 4 TiB in length but without stored data, so it costs no disk space. The manifest lists size=4,
  // which already settles that it is stale; computing its digest would take far too long for a
  // test.
  fs::resize_file("sparse", std::uintmax_t{4} << 40);
  serve({{"version.dat",
          {{200, "fifo," + md5Of("f") + "\nzero," + md5Of("z") + "\nfifo-link," + md5Of("l") +
                     "\nsparse," + md5Of("four") + ",size=4\n"}}},
         {"fifo", {{200, "f"}}},
         {"zero", {{200, "z"}}},
         {"fifo-link", {{200, "l"}}},
         {"sparse", {{200, "four"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating fifo", "placed fifo", "updating zero",
                                        "placed zero", "updating fifo-link", "placed fifo-link",
                                        "updating sparse", "placed sparse"}));
  for (const auto& [name, bytes] :
       Files{{"fifo", "f"}, {"zero", "z"}, {"fifo-link", "l"}, {"sparse", "four"}}) {
    // symlink_status does not follow links, so this holds only if the link itself was replaced.
    // Had the download been written through "fifo-link", the entry would still be a link, and the
    // "f" in "fifo" would have become "l".
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
    EXPECT_EQ(readFile(name), bytes);
  }
}

// Without a size in its line, a file is held to the unsized limit of 64 KiB, which is the 65536 in
// the steps. The server would send about 410 MB on each attempt. A download that was too long is
// an ordinary failure: it is tried three times, and the pass still ends normally.
TEST_F(UpdatePass, EndlessUnsizedLineIsCutAtItsBoundAndGivenUp) {
  settings.limits.unsizedFileBytes = 64 * 1024;
  writeFile("a", "old\n");
  serve({{"version.dat", {{200, "a," + md5Of("new\n") + "\n"}}},
         {"a", {{200, std::string(4096, 'n'), false, "", 100'000}}}});

  EXPECT_EQ(runPass().steps,
            passSteps({"updating a", "failed a: too long, again [unsized 65536]", "updating a",
                       "failed a: too long, again [unsized 65536]", "updating a",
                       "failed a: too long, given up after 3 [unsized 65536]"}));
  EXPECT_EQ(readFile("a"), "old\n");
  // None of the three cut downloads leaves a file, since bytes past the bound are of no use to a
  // later pass.
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat"}));
}

// The reserve is set so that some 64 MiB can still be written here: a listed size past that is
// not even requested, and a download without one is broken off once it crosses it.
TEST_F(UpdatePass, DownloadsLeaveTheFreeSpaceReserve) {
  const std::optional<platform::DiskSpace> space = platform::diskSpace("");
  ASSERT_TRUE(space.has_value());
  // Keeps the subtraction below from wrapping around and leaves a good margin over the 64 MiB that
  // the test wants to be able to write.
  ASSERT_GT(space->available, std::uint64_t{256} << 20);
  settings.limits.diskReservePercent = 100;
  settings.limits.diskReserveBytes = space->available - (std::uint64_t{64} << 20);
  // Raised to 1 GiB so that the unsized limit does not end the download first: the disk reserve is
  // reached after some 64 MiB.
  settings.limits.unsizedFileBytes = std::uint64_t{1} << 30;
  // 1073741824 bytes are the 1024 MiB the message must name. The order of the rows matters,
  // because they share one directory: the first expects no kept download at all, while the second
  // leaves one behind.
  const struct {
    const char* label;
    std::string line;
    std::string needs;
    bool requested;  // and what arrived below the reserve is kept for the next start
  } cases[] = {
      {"ListedSizePastTheRoom", "a," + md5Of("new\n") + ",size=1073741824\n", "needs 1024 MiB",
       false},
      {"UnsizedBodyCrossesIt", "a," + md5Of("new\n") + "\n", "needs more than", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile("a", "old\n");
    serve({{"version.dat", {{200, c.line}}},
           {"a", {{200, std::string(1 << 20, 'n'), false, "", 1024}}}});
    // The log of requests is not cleared between the cases, so this count is subtracted below.
    const std::size_t before = requests().size();
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_EQ(error.file(), "a");
      EXPECT_NE(std::string(error.what()).find("not enough free space for a: it " + c.needs),
                std::string::npos)
          << error.what();
    }
    // Two requests are the manifest and "a"; one is the manifest alone, as a listed size that does
    // not fit is refused before anything is asked for.
    EXPECT_EQ(requests().size() - before, c.requested ? 2u : 1u);
    EXPECT_EQ(readFile("a"), "old\n");
    const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
    ASSERT_EQ(kept.size(), c.requested ? 1u : 0u);
    std::set<std::string> expected{"a", "version.dat"};
    if (c.requested) {
      // The room is what the disk had free less the reserve, 64 MiB at the start; space that
      // other programs freed on the same disk meanwhile is room too.
      const std::uint64_t size = fs::file_size(kept.front());
      const std::optional<platform::DiskSpace> after = platform::diskSpace("");
      ASSERT_TRUE(after.has_value());
      // What was free afterwards plus what the download took, less what was free at the start.
      // With 1000 free before, 940 after and 64 downloaded, 1004 - 1000 gives 4 freed by others.
      // When others used space instead, the sum is the smaller one, and the comparison keeps the
      // unsigned subtraction from wrapping.
      const std::uint64_t freedMeanwhile = after->available + size > space->available
                                               ? after->available + size - space->available
                                               : 0;
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, (std::uint64_t{64} << 20) + freedMeanwhile);
      expected.insert(kept.front());
    }
    EXPECT_EQ(filesHere(), expected);
  }
}

// Every download has a deadline, redirects included, that grows with the body: a chain of slow
// hops fails, while a manifest that keeps coming well above the rate floor is taken however long
// it takes.
TEST_F(LoopbackPass, DownloadDeadlineStopsSlowHopsAndKeepsAnHonestSlowBody) {
  // Each of the three hops waits 250 ms, less than the deadline, but together they need 750 ms.
  // The download can thus time out only if the deadline covers the whole chain and does not start
  // again at each redirect.
  settings.limits.downloadDeadline = std::chrono::milliseconds(400);
  // The 20,000 empty lines are dropped when the manifest is read. They are there to give the body
  // a length, so that its deadline grows beyond the base of 400 ms.
  const std::string manifest = "a," + md5Of("new\n") + "\n" + std::string(20'000, '\n');
  const std::chrono::milliseconds slow(250);
  writeFile("a", "old\n");
  // Ten pieces 100 ms apart take about a second, more than twice the base deadline, and must still
  // be accepted.
  serve({{"version.dat", {{200, manifest, false, "", 0, {}, std::chrono::milliseconds(100)}}},
         {"a", {{302, "", false, "hop1", 0, slow}}},
         {"hop1", {{302, "", false, "hop2", 0, slow}}},
         {"hop2", {{200, "new\n", false, "", 0, slow}}}});

  // The pass is expected to throw, which would lose the steps runPass() returns; the Recorder
  // outlives the exception and still has them.
  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "the pass returned";
  } catch (const pullkit::FetchError& error) {
    EXPECT_EQ(error.failure(), pullkit::FetchFailure::TimedOut) << error.what();
  }
  EXPECT_EQ(recorder.steps(), startedSteps({"updating a"}));
  // The slow manifest was taken and stored whole, which shows that the time-out came from the
  // chain of redirects.
  EXPECT_EQ(readFile("version.dat"), manifest);
  EXPECT_EQ(readFile("a"), "old\n");
}

// Only the address is encoded: steps, file name and the server's table use the name as listed.
// Sent as it is, "#" or "?" would end the path, and "%e" would be read as the start of an escape.
// The expected target has %20, %23, %3F and %25 in their places.
TEST_F(UpdatePass, NamesThatCannotStandInAnAddressArePercentEncoded) {
  const std::string name = "a b#c?d%e.pak";
  serve({{"version.dat", {{200, name + "," + md5Of("x") + "\n"}}}, {name, {{200, "x"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating " + name, "placed " + name}));
  EXPECT_EQ(readFile(name), "x");
  EXPECT_EQ(requests(), (std::vector<std::string>{"/downloads/version.dat",
                                                  "/downloads/a%20b%23c%3Fd%25e.pak"}));
}

TEST_F(UpdatePass, ReplacedFileKeepsItsPermissions) {
  writeFile("talvori.bin", "old client");
  // Mode 0754, chosen to differ from the 0755 that a newly made talvori.bin gets in the test
  // above. With 0755 here, a pass that ignored the old mode could not be told from one that keeps
  // it.
  fs::permissions("talvori.bin", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read);
  const fs::perms before = fs::status("talvori.bin").permissions();
  serve({{"version.dat", {{200, "talvori.bin," + md5Of("new client") + "\n"}}},
         {"talvori.bin", {{200, "new client"}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating talvori.bin", "placed talvori.bin"}));
  EXPECT_EQ(readFile("talvori.bin"), "new client");
  EXPECT_EQ(fs::status("talvori.bin").permissions(), before);
}

// The `true` in the answer for "a" is `cut`: the server announces twice the length and drops the
// connection after the body, so the client knows the download to be incomplete. The pass fails,
// yet the bytes stay under a kept name beside the untouched old file.
TEST_F(UpdatePass, InterruptedDownloadLeavesTheOldFileAndIsKeptForTheNextPass) {
  const std::string fresh(300000, 'n');
  writeFile("a", "old\n");
  serve({{"version.dat", {{200, "a," + md5Of(fresh) + "\n"}}}, {"a", {{200, fresh, true}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_EQ(readFile("a"), "old\n");
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat", kept.front()}));
  EXPECT_GT(fs::file_size(kept.front()), 0u);

  // Replaces the answers for "a" alone; "version.dat" keeps the one set above. The second pass
  // must arrive at the right content whatever it does with the kept bytes, and must leave no kept
  // file once "a" is placed.
  serve({{"a", {{200, fresh}}}});
  EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), fresh);
  EXPECT_EQ(filesHere(), (std::set<std::string>{"a", "version.dat"}));
}

// Unlike a listed file, a manifest that breaks off leaves no kept download: the earlier copy
// stays, and nothing else is in the directory.
TEST_F(UpdatePass, InterruptedManifestLeavesTheEarlierCopy) {
  writeFile("version.dat", "earlier manifest\n");
  serve({{"version.dat", {{200, std::string(100000, 'm'), true}}}});

  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_EQ(readFile("version.dat"), "earlier manifest\n");
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
}

// A manifest whose connection is lost is continued with a range request; the pass reads and
// stores what the answers brought, and only that. A continuation refused by a 416 counts as the
// end only when the 416 names the length already held; otherwise the manifest is asked for
// whole, once.
TEST_F(UpdatePass, ManifestContinuedAfterALostConnectionIsReadWhole) {
  const std::string a = "file a\n", b = "file b\n";
  const std::string manifest = "a," + md5Of(a) + "\nb," + md5Of(b) + "\n";
  // A line is "a," with 32 digits and a line feed, so the first line feed is at offset 34 and the
  // cut falls at 37: the first line and "b," have arrived. Read as it stands, this piece would
  // lose b's digest.
  const std::size_t cutAt = manifest.find('\n') + 3;  // in the middle of b's line
  const std::string continued = "bytes=" + std::to_string(cutAt) + "-";
  // Sends the first 37 bytes chunked, without an announced length, then drops the connection. The
  // continuation is expected to ask for "bytes=37-".
  const Answer cut{.status = 200, .body = manifest, .ranges = true, .dropAfter = cutAt};
  const Answer whole{.status = 200, .body = manifest, .ranges = true};
  // A broken cache: every range refused, the whole length named.
  const Answer refused{.status = 200, .body = manifest, .refuseRangesAs = manifest.size()};
  // The manifest has 70 bytes. In RefusedNamingTheLengthHeld the whole body arrives but 140 bytes
  // were announced, so the client asks for "bytes=70-", and the 416 naming 70 confirms that
  // nothing is missing. In the rows with `refused`, 37 bytes are held and the 416 names 70, so the
  // pass asks again without a range. The last row meets the same refusal a second time and fails,
  // because starting over happens once.
  const struct {
    const char* label;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;  // asked for, in order
    bool taken;                       // otherwise the pass fails and stores nothing
  } cases[] = {
      {"RangeGranted", {cut, whole}, {"", continued}, true},
      {"RefusedNamingAnotherLengthThenWhole", {cut, refused, whole}, {"", continued, ""}, true},
      {"RefusedNamingTheLengthHeld",
       {{.status = 200, .body = manifest, .cut = true},
        {.status = 200, .body = manifest, .ranges = true}},
       {"", "bytes=" + std::to_string(manifest.size()) + "-"},
       true},
      {"RefusedAgainAfterStartingOver",
       {cut, refused, cut, refused},
       {"", continued, "", continued},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row has to start without the files of the one before: "a" and "b" left in place would
    // be current and tell no steps, and the last row expects an empty directory.
    for (const char* name : {"a", "b", "version.dat"}) fs::remove(name);
    // The log runs on across the rows, so this index marks where the current row's requests begin.
    const std::size_t since = seen().size();
    serve({{"version.dat", c.answers}, {"a", {{200, a}}}, {"b", {{200, b}}}});

    if (c.taken) {
      EXPECT_EQ(runPass().steps, passSteps({"updating a", "placed a", "updating b", "placed b"}));
      EXPECT_EQ(readFile("version.dat"), manifest);
      EXPECT_EQ(readFile("b"), b);
    } else {
      EXPECT_THROW(runPass(), pullkit::FetchError);
      // Neither the half manifest nor a temporary of it may remain.
      EXPECT_TRUE(filesHere().empty());
    }
    std::vector<std::string> ranges;
    const std::vector<updatertest::Seen> all = seen();
    for (std::size_t i = since; i < all.size(); ++i) {
      // Requests for "a" and "b" are left out, as the row lists the ranges asked of the manifest
      // alone. An empty entry is a request without a range.
      if (all[i].target.ends_with("/version.dat")) ranges.push_back(all[i].range);
    }
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(LoopbackPass, UnreachableServerReachesTheCaller) {
  std::string closedUrl;
  {
    // The server is started to obtain a real port and destroyed at the end of the block. The
    // address is then well formed but has no listener, so the connection is refused at once
    // instead of timing out.
    testsupport::LoopbackServer closed;
    closed.start();
    closedUrl = closed.url("/downloads/");
  }
  // Works after SetUp because the pass takes the address from `settings` when it runs.
  settings.updateUrl = closedUrl;
  EXPECT_THROW(runPass(), pullkit::FetchError);
  EXPECT_TRUE(filesHere().empty());
}

// The folders a listed name needs are made; a file standing where one of them goes fails the
// pass, naming both.
TEST_F(UpdatePass, FileThatCannotBeWrittenReachesTheCallerNamingIt) {
  // A regular file stands where the second line needs a folder. The first line needs two new
  // folders and comes before it, so the test also shows that what was placed before the failure
  // stays.
  writeFile("in-the-way", "a file");
  serve({{"version.dat",
          {{200, "maps/winter/frost.dat," + md5Of("frost") + "\nin-the-way/a.pak," + md5Of("x") +
                     "\n"}}},
         {"maps/winter/frost.dat", {{200, "frost"}}},
         {"in-the-way/a.pak", {{200, "x"}}}});
  try {
    runPass();
    FAIL() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "in-the-way/a.pak");
    EXPECT_EQ(std::string(error.what()),
              "cannot write in-the-way/a.pak: in-the-way is not a folder");
  }
  EXPECT_EQ(readFile("maps/winter/frost.dat"), "frost");
  EXPECT_EQ(filesHere(),
            (std::set<std::string>{"in-the-way", "maps/winter/frost.dat", "version.dat"}));
}

TEST_F(UpdatePass, ReadFailureIsReportedAtItsOwnStepAfterTheLinesBeforeIt) {
  // Opens like any file; reading at offset 0 fails because that address is not mapped.
  fs::create_symlink("/proc/self/mem", "unreadable");
  // 3 MiB keep the pass busy with "big" while work for the lines behind it may already be under
  // way. The failure of "unreadable" still has to wait until "big" is placed, and must not
  // overtake it.
  const std::string big(std::size_t{3} << 20, 'b');
  serve({{"version.dat",
          {{200, "a," + md5Of("new a") + "\nbig," + md5Of(big) + "\nunreadable," + md5Of("x") +
                     "\nc," + md5Of("c") + "\n"}}},
         {"a", {{200, "new a"}}},
         {"big", {{200, big}}},
         {"c", {{200, "c"}}}});
  updatertest::Recorder recorder;
  try {
    pass(recorder);
    ADD_FAILURE() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "unreadable");
  }
  EXPECT_EQ(recorder.steps(),
            startedSteps({"updating a", "placed a", "updating big", "placed big"}));
  // "c" stands behind the line that fails, so it must have been neither requested nor written.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"/downloads/version.dat", "/downloads/a", "/downloads/big"}));
  EXPECT_FALSE(fs::exists("c"));
}

// A long queue of every kind of line, and what the pass must write and request for it.
struct MixedQueue {
  std::string manifest;
  Served served;
  Files local;
  // Between "checking" and "done", with the second attempts of the damaged files at the very end.
  std::vector<std::string> steps;
  // In the order of the queue and without the manifest's own request, which the test puts in
  // front.
  std::vector<std::string> requests;
  // Unlike the `after` of a PassCase, this one includes "version.dat".
  Files after;
};

// Builds manifest, answers and expectations side by side in one loop, so that a line added to one
// has its counterpart next to it. The 40 rounds make 220 lines and 96 requests besides the
// manifest: 40 stale, 40 missing and 8 damaged files fetched twice.
MixedQueue mixedQueue() {
  MixedQueue q;
  // Collected apart because a retry is handled after the last line of the manifest, while its
  // first attempt is told in the middle of the loop.
  std::vector<std::string> retriedSteps, retriedRequests;
  // Appends a line with an additional field that means nothing to the pass and has to be ignored.
  const auto listed = [&q](const std::string& name, const std::string& content) {
    q.manifest += name + "," + md5Of(content) + ",extra\n";
  };
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // Current; every fourth one larger than the narrowest window's bytes.
    const std::string current = i % 4 == 0 ? std::string(150000 + i, 'c') : "current " + n;
    q.local["current-" + n] = q.after["current-" + n] = current;
    listed("current-" + n, current);
    // Stale, listed again right behind and under another name further on.
    const std::string stale = "stale " + n;
    q.local["stale-" + n] = "old " + n;
    q.served["stale-" + n] = {{200, stale}};
    q.after["stale-" + n] = stale;
    listed("stale-" + n, stale);
    // The second line, and the "./stale-" one below, come after the download and find the file
    // current. They add neither a step nor a request, and a pass that judged them by a digest
    // taken too early would show up here.
    listed("stale-" + n, stale);
    q.steps.insert(q.steps.end(), {"updating stale-" + n, "placed stale-" + n});
    q.requests.push_back("/downloads/stale-" + n);
    // Missing.
    q.served["missing-" + n] = {{200, "missing " + n}};
    q.after["missing-" + n] = "missing " + n;
    listed("missing-" + n, "missing " + n);
    q.steps.insert(q.steps.end(), {"updating missing-" + n, "placed missing-" + n});
    q.requests.push_back("/downloads/missing-" + n);
    listed("./stale-" + n, stale);
    if (i % 5 == 0) {
      // Damaged at first: queued again, and right after it the file is current under that name.
      const std::string good = "good " + n;
      // The first request gets the damaged bytes, the second the good ones. Fetching the file once
      // too often ahead of its turn would use up an answer and change the steps.
      q.served["retried-" + n] = {{200, "damaged " + n}, {200, good}};
      q.after["retried-" + n] = good;
      listed("retried-" + n, good);
      q.steps.insert(q.steps.end(),
                     {"updating retried-" + n, "failed retried-" + n + ": mismatch, again" +
                                                   md5Report(md5Of("damaged " + n), md5Of(good))});
      q.requests.push_back("/downloads/retried-" + n);
      retriedSteps.insert(retriedSteps.end(), {"updating retried-" + n, "placed retried-" + n});
      retriedRequests.push_back("/downloads/retried-" + n);
    }
    // Two lines to be dropped in silence: one has no comma, the other names a file outside the
    // working directory.
    if (i % 7 == 0) q.manifest += "a line without a digest " + n + "\n../outside-" + n + ",x\n";
  }
  // Retries come in the order in which the first attempts failed, behind everything else.
  q.steps.insert(q.steps.end(), retriedSteps.begin(), retriedSteps.end());
  q.requests.insert(q.requests.end(), retriedRequests.begin(), retriedRequests.end());
  // Set after the loop, since the manifest is complete only now.
  q.served["version.dat"] = {{200, q.manifest}};
  q.after["version.dat"] = q.manifest;
  return q;
}

// The same queue is run under different settings for workers, the window ahead and transfers,
// which must not change what is told or left on disk.
class MixedQueueRun : public UpdatePass, public ::testing::WithParamInterface<PassShape> {};

// Steps, files and requests are those of a pass that handles each line at its step. Downloads
// ahead of the queue run several at once, so their requests may arrive in another order, each
// still made once; one transfer at a time makes them in the queue's order.
TEST_P(MixedQueueRun, TellsAndRequestsInQueueOrderWhateverTheWorkers) {
  const MixedQueue q = mixedQueue();
  for (const auto& [name, content] : q.local) writeFile(name, content);
  serve(q.served);

  // The steps are compared in their exact order for each shape: downloads may finish in any order,
  // but they are told in that of the queue.
  EXPECT_EQ(runPass(GetParam().options).steps, passSteps(q.steps));
  std::vector<std::string> expectedRequests = {"/downloads/version.dat"};
  expectedRequests.insert(expectedRequests.end(), q.requests.begin(), q.requests.end());
  std::vector<std::string> made = requests();
  if (GetParam().options.transfers == 1) {
    // With one transfer at a time, the order of the requests is fixed as well and can be compared
    // directly.
    EXPECT_EQ(made, expectedRequests);
  } else {
    // front() on an empty vector is undefined, so the test has to end here if no request was made.
    ASSERT_FALSE(made.empty());
    // The manifest's request comes first under any setting, because no file name is known before
    // it is read.
    EXPECT_EQ(made.front(), expectedRequests.front());
    // Sorting both sides drops the order but keeps the number of times each target appears, so a
    // file requested twice, or not at all, is still noticed.
    std::ranges::sort(made);
    std::ranges::sort(expectedRequests);
    EXPECT_EQ(made, expectedRequests);
  }
  std::set<std::string> names;
  for (const auto& [name, content] : q.after) {
    names.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  EXPECT_EQ(filesHere(), names);
}

// Parts left out or given as {} take the defaults of PassOptions. In FourWorkersNarrowWindow the
// 65536 bytes are fewer than one of the 150,000-byte current files, so a single file exceeds the
// window and must still get through.
INSTANTIATE_TEST_SUITE_P(
    Workers, MixedQueueRun,
    ::testing::Values(PassShape{"OneWorker", {1, {}}}, PassShape{"TwoWorkers", {2, {}}},
                      PassShape{"FourWorkersNarrowWindow", {4, {3, 65536}}},
                      PassShape{"ThreeWorkersOneNameAhead", {3, {1, std::uint64_t{1} << 30}}},
                      PassShape{"OneTransferAtATime", {2, {}, 1}},
                      PassShape{"TwoTransfersFewBytesAhead", {2, {}, 2, 16}}),
    [](const auto& info) { return std::string(info.param.label); });

// Whether the pass told `step` last.
bool lastStepIs(const std::vector<std::string>& steps, const std::string& step) {
  // The empty check matters because the condition is polled from the start, before the pass has
  // told anything, and back() on an empty vector is undefined.
  return !steps.empty() && steps.back() == step;
}

// The stop requested at a moment of the pass (a close of the registry window): the wait under
// way ends, and what arrived of every download under way is kept.
struct AbandonCase {
  // Also the last part of the test's name, so it must be unique and made of letters and digits.
  const char* label;
  Files local;         // the working directory before the pass
  std::string sparse;  // when named, also a local file of 1 GiB of zeros that holds no data
  Served served;
  // The stop is requested from the moment this holds of the steps told so far.
  std::function<bool(const std::vector<std::string>& steps)> armed;
  std::vector<std::string> steps;  // what the pass tells after "checking" before it stops
  Files after;                     // every file afterwards but the sparse one and kept downloads
  // Given as a number because the names of kept downloads are not fixed in the table; the test
  // adds the names it finds to the expected set.
  std::size_t keptDownloads = 0;   // downloads kept for the next pass
};

void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.label; }

std::vector<AbandonCase> abandonCases() {
  const std::string A = "content of a\n", OLD = "old content\n";
  const std::string NEW_LAUNCHER = "the new launcher";
  // An answer that goes on long after the stop.
  const Answer endless{
      200, std::string(std::size_t{64} << 10, 'e'), false, {}, std::size_t{1} << 16};
  // No size is listed, so such a line gives no length against which the endless answer could be
  // refused at the start.
  const std::string aManifest = "a," + md5Of(A) + "\n";
  const std::string bigManifest = "big," + md5Of(A) + "\n";
  const std::string launcherManifest = "brannix.exe," + md5Of(NEW_LAUNCHER) + "\n";
  // A patch whose pieces come half a second apart.
  const Answer slowPatch{.status = 200,
                         .body = std::string(std::size_t{64} << 10, 'p'),
                         .pace = std::chrono::milliseconds(500)};
  // The line offers a patch from the digest of the local file, so the pass asks for the patch and
  // not for "a" itself. Its 64 KiB come in ten pieces over several seconds, and the stop falls in
  // that time, so the patch is never applied.
  const std::string patchedManifest =
      "a," + md5Of(A) + ",size=" + std::to_string(A.size()) +
      ",sha256=" + testsupport::sha256Of(A) +
      updater::formatPatchField(md5Of(OLD), slowPatch.body.size(), std::string(64, '0')) + "\n";
  // The moments in `armed` are states that last: an endless or slow answer, or a long read, holds
  // the pass there. The watcher, which looks every few milliseconds, therefore cannot miss them.
  return {
      {"WhileAListedFileDownloads",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, aManifest}}}, {"a", {endless}}},
       // Closing the program keeps what arrived, for the next pass.
       [](const std::vector<std::string>& steps) {
         // The step alone would be too early, since it can be told before the first byte is on
         // disk. Waiting for bytes as well makes the single kept download certain.
         return lastStepIs(steps, "updating a") && keptDownloadHoldsBytes();
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", aManifest}},
       1},
      // Each download under way keeps what arrived, those ahead of the queue too.
      {"WhileSeveralDownloadsRun",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, aManifest + "b," + md5Of(A) + "\nc," + md5Of(A) + "\n"}}},
        {"a", {endless}},
        {"b", {endless}},
        {"c", {endless}}},
       [](const std::vector<std::string>& steps) {
         // Just "updating a" is told, although "b" and "c" are also arriving: downloads ahead of
         // the queue are not announced until their turn. The stop waits until the three have
         // bytes, so the three kept files do not depend on timing.
         return lastStepIs(steps, "updating a") && keptDownloadHoldsBytes(3);
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", aManifest + "b," + md5Of(A) + "\nc," + md5Of(A) + "\n"}},
       3},
      {"WhileTheDigestOfALocalFileIsAwaited",
       {},
       "big",
       {{"version.dat", {{200, bigManifest}}}, {"big", {{200, A}}}},
       [](const std::vector<std::string>&) { return fs::exists("version.dat"); },
       {},
       {{"version.dat", bigManifest}}},
      // A patch's download is no kept download: the local file stays as it was.
      {"WhileAPatchDownloads",
       {{"a", OLD}},
       "",
       {{"version.dat", {{200, patchedManifest}}},
        {updater::patchName(md5Of(A), md5Of(OLD)), {slowPatch}}},
       [](const std::vector<std::string>& steps) {
         // The patch has a temporary of its own kind, so the row waits for that file and expects
         // no kept download afterwards.
         return lastStepIs(steps, "updating a") && testsupport::temporariesIn(".").size() == 1;
       },
       {"updating a"},
       {{"a", OLD}, {"version.dat", patchedManifest}}},
      {"WhileThePatchScriptDownloadsAfterTheNewLauncher",
       {{"brannix.exe", "the old launcher"}},
       "",
       {{"version.dat", {{200, launcherManifest}}},
        {"brannix.exe", {{200, NEW_LAUNCHER}}},
        {"patch.bat", {endless}}},
       // Both downloads have their temporaries: the launcher's is complete.
       [](const std::vector<std::string>&) { return testsupport::temporariesIn(".").size() == 2; },
       {outOfDateStep()},
       {{"brannix.exe", "the old launcher"}, {"version.dat", launcherManifest}}},
  };
}

class AbandonedPass : public UpdatePass, public ::testing::WithParamInterface<AbandonCase> {};

// Runs the pass while a second thread waits for the row's moment and then requests the stop. The
// pass must return Stopped rather than throw, without telling anything more.
TEST_P(AbandonedPass, StopsWhereItIsWithNothingPlacedAndOnlyTheDownloadUnderWayKept) {
  const AbandonCase& c = GetParam();
  for (const auto& [name, content] : c.local) writeFile(name, content);
  // The file is 1 GiB long but takes up no space. Reading it for its digest takes long enough for
  // the stop to arrive during the read.
  if (!c.sparse.empty()) {
    writeFile(c.sparse, "");
    fs::resize_file(c.sparse, std::uintmax_t{1} << 30);
  }
  serve(c.served);
  updatertest::Recorder recorder;
  {
    // The condition reads `recorder` and `c` by reference from the watcher's thread, so both are
    // declared before it. The block's end joins that thread before the results are looked at.
    const StopWhen closed([&] { return c.armed(recorder.steps()); });
    EXPECT_EQ(pass(recorder, {}, closed.token()),
              updater::PassEnd::Stopped);
  }

  // No "done": a stopped pass ends its account with the last step it had begun.
  EXPECT_EQ(recorder.steps(), startedSteps(c.steps));
  std::set<std::string> expectedNames;
  for (const auto& [name, content] : c.after) {
    expectedNames.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  // Just the name is expected; comparing the content would mean reading 1 GiB into memory.
  if (!c.sparse.empty()) expectedNames.insert(c.sparse);
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  EXPECT_EQ(kept.size(), c.keptDownloads);
  expectedNames.insert(kept.begin(), kept.end());
  // Temporaries of patches and of the launcher are not among the kept names, so one left behind by
  // the stop makes this comparison fail.
  EXPECT_EQ(filesHere(), expectedNames);
}

INSTANTIATE_TEST_SUITE_P(StopRequested, AbandonedPass, ::testing::ValuesIn(abandonCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A kill loses little of a download under way: what arrives reaches its kept temporary in
// pieces, not only when the download ends.
TEST_F(UpdatePass, AKilledDownloadLosesAtMostAPieceOfWhatArrived) {
  // The content is ten times this size and `pace` sends a body in ten pieces, so each piece on the
  // wire is exactly 900 KiB.
  constexpr std::size_t PIECE = std::size_t{900} << 10;
  constexpr std::size_t MOST_LOST = std::size_t{256} << 10;
  const std::string content(10 * PIECE, 'k');
  // The first piece at once, then a stall.
  serve({{"version.dat", {{200, "a," + md5Of(content) + "\n"}}},
         {"a", {{.body = content, .pace = std::chrono::seconds(3)}}}});
  const auto start = std::chrono::steady_clock::now();
  std::uintmax_t onDisk = 0;
  {
    const StopWhen stopped([&] {
      // At 1.5 seconds the first piece has long arrived and the second is not due before 3
      // seconds. What is on disk at that point must come from the first piece, without any help
      // from the download ending.
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) return false;
      // What a kill now would leave.
      for (const std::string& kept : testsupport::keptDownloadsIn(".")) {
        // Written on the watcher's thread and read after the block below has joined it, so it
        // needs no lock. The size is taken before the stop is requested, because stopping may
        // itself write out what was still held in memory.
        onDisk = fs::file_size(kept);
      }
      return true;
    });
    std::ostringstream out;
    EXPECT_EQ(pass(out, {}, stopped.token()), updater::PassEnd::Stopped);
  }
  // Of the 900 KiB that arrived, at least 644 KiB must already be in the file.
  EXPECT_GE(onDisk + MOST_LOST, PIECE);
}

// One row for a pass that finds the launcher itself out of date. The test serves the same five
// answers for each row, so rows differ in the local files and in the order of the manifest's
// lines.
struct HandOffCase {
  const char* label;
  Files local;
  std::string manifest;
  // Without the final "out of date" step, which the test appends for each row.
  std::vector<std::string> steps;  // told before the hand-off's own
  Files after;                     // besides version.dat, patch.bin and patch.bat
};

void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.label; }

// Takes its directory and server from UpdatePass and its row from WithParamInterface, like the
// other tables.
class HandOff : public UpdatePass, public ::testing::WithParamInterface<HandOffCase> {};

// The new launcher is stored as patch.bin and the script as patch.bat, while the brannix.exe in
// place stays as it is. Lines behind the launcher's are left for the pass of the new launcher.
TEST_P(HandOff, FetchesTheNewLauncherAndPatchScriptAndEndsThePass) {
  const HandOffCase& c = GetParam();
  for (const auto& [name, content] : c.local) writeFile(name, content);
  const std::string launcher(70000, 'L');
  serve({{"version.dat", {{200, c.manifest}}},
         {"brannix.exe", {{200, launcher}}},
         {"patch.bat", {{200, "copy patch.bin brannix.exe\r\n"}}},
         {"ahead", {{200, "ahead new\n"}}},
         {"behind", {{200, "behind new\n"}}}});

  // Built with startedSteps() because a pass that hands off does not tell "done".
  std::vector<std::string> expected = startedSteps(c.steps);
  expected.push_back(updatertest::outOfDateStep());

  updatertest::Recorder recorder;
  EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);
  EXPECT_EQ(recorder.steps(), expected);

  Files files = c.after;
  // These three are the same for each row and replace whatever the row had under their names, such
  // as the "earlier script" in patch.bat.
  files["version.dat"] = c.manifest;
  files["patch.bin"] = launcher;
  files["patch.bat"] = "copy patch.bin brannix.exe\r\n";
  std::set<std::string> names;
  for (const auto& [name, content] : files) {
    names.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  // A download ahead of the lines left behind keeps what arrived, for the new launcher's pass.
  for (const std::string& kept : testsupport::keptDownloadsIn(".")) {
    // Whether "behind" was already being fetched when the hand-off began depends on timing, so a
    // kept file is allowed but not required. If there is one, it must hold the beginning of that
    // file's content, possibly nothing yet.
    names.insert(kept);
    EXPECT_TRUE(std::string("behind new\n").starts_with(readFile(kept))) << kept;
  }
  EXPECT_EQ(filesHere(), names);
  // The script is fetched once, also when the manifest lists it.
  EXPECT_EQ(std::ranges::count(requests(), "/downloads/patch.bat"), 1);
}

// The position of the launcher's line decides what happens: lines before it are handled as usual,
// those after it are not reached. A missing brannix.exe counts as out of date. When patch.bat is
// listed before the launcher it is updated with steps of its own; listed after it, it arrives
// through the hand-off without any.
std::vector<HandOffCase> handOffCases() {
  const std::string aheadLine = "ahead," + md5Of("ahead new\n") + "\n";
  const std::string behindLine = "behind," + md5Of("behind new\n") + "\n";
  return {
      {"StaleLauncherBetweenTwoStaleFiles",
       {{"brannix.exe", "running launcher"}, {"ahead", "ahead old\n"}, {"behind", "behind old\n"}},
       aheadLine + "brannix.exe," + md5Of("newer launcher") + "\n" + behindLine,
       {"updating ahead", "placed ahead"},
       {{"brannix.exe", "running launcher"}, {"ahead", "ahead new\n"}, {"behind", "behind old\n"}}},
      {"NoLauncherFileCountsAsStale",
       {},
       "brannix.exe," + md5Of("newer launcher") + "\r\n" + behindLine,
       {},
       {}},
      {"PatchScriptListedAndStaleBeforeTheLauncher",
       {{"brannix.exe", "running launcher"}, {"patch.bat", "earlier script"}},
       "patch.bat," + md5Of("copy patch.bin brannix.exe\r\n") + "\nbrannix.exe," +
           md5Of("newer launcher") + "\n",
       {"updating patch.bat", "placed patch.bat"},
       {{"brannix.exe", "running launcher"}}},
      {"PatchScriptListedAfterTheLauncher",
       {{"brannix.exe", "running launcher"}},
       "brannix.exe," + md5Of("newer launcher") + "\npatch.bat," +
           md5Of("copy patch.bin brannix.exe\r\n") + "\n",
       {},
       {{"brannix.exe", "running launcher"}}},
  };
}

// Both files must be answered with success before either is written. In the last row the launcher
// arrives in full, but the refused script means that it must not appear as patch.bin.
TEST_F(UpdatePass, HandOffWritesNeitherFileUnlessBothAnswersAreSuccesses) {
  const std::string manifest = "brannix.exe," + md5Of("newer launcher") + "\n";
  struct Case {
    const char* label;
    Served served;
    std::string failure;
  };
  // The order matters, because serve() leaves the answers of names it is not given: the first row
  // relies on brannix.exe never having had an answer, which gives it a 404. The second row reaches
  // its 404 through a redirect to a name without answers.
  const Case cases[] = {
      {"LauncherMissing", {{"patch.bat", {{200, "script"}}}}, "answered 404 for brannix.exe"},
      {"LauncherRedirectedToAnErrorPage",
       {{"brannix.exe", {{302, "", false, "gone"}}}, {"patch.bat", {{200, "script"}}}},
       "answered 404 for brannix.exe"},
      {"ScriptForbidden",
       {{"brannix.exe", {{200, "newer launcher"}}}, {"patch.bat", {{403, "no"}}}},
       "answered 403 for patch.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An earlier script is put there so that the test can see it survive; without it, a hand-off
    // that removed patch.bat first would go unnoticed.
    writeFile("patch.bat", "earlier script");
    Served served = c.served;
    served["version.dat"] = {{200, manifest}};
    serve(served);
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
    }
    // Beyond the missing patch.bin, this shows that no temporary of the launcher was left.
    EXPECT_EQ(filesHere(), (std::set<std::string>{"version.dat", "patch.bat"}));
    EXPECT_EQ(readFile("patch.bat"), "earlier script");
  }
}

// Both answers are fine, but patch.bat cannot be put in place (a folder holds its name): the
// launcher put in place first is taken back, so exit status 1 still means both files are there.
TEST_F(UpdatePass, HandOffBlockedAtItsSecondFileLeavesNeither) {
  // Taking the launcher back means two different things: removing patch.bin when there was none,
  // and restoring its former content when there was one.
  const std::optional<std::string> earlierLaunchers[] = {std::nullopt, "earlier launcher"};
  for (const std::optional<std::string>& earlier : earlierLaunchers) {
    SCOPED_TRACE(earlier ? "with an earlier patch.bin" : "without patch.bin");
    // Gives both rounds a known start; remove() accepts a file that is not there.
    fs::remove("patch.bin");
    if (earlier) writeFile("patch.bin", *earlier);
    // The inner folder keeps patch.bat from being empty, so it can be neither overwritten by a
    // file nor removed as an empty directory. In the second round it already exists, which
    // create_directories accepts.
    fs::create_directories("patch.bat/inside");
    serve({{"version.dat", {{200, "brannix.exe," + md5Of("newer launcher") + "\n"}}},
           {"brannix.exe", {{200, "newer launcher"}}},
           {"patch.bat", {{200, "script"}}}});
    try {
      runPass();
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_EQ(error.file(), "patch.bat");
      EXPECT_NE(std::string(error.what()).find("neither patch.bin nor patch.bat was written"),
                std::string::npos)
          << error.what();
    }
    std::set<std::string> expected{"version.dat"};
    if (earlier) {
      expected.insert("patch.bin");
      // The content is checked and not just the name, as the new launcher stood under this name
      // for a moment.
      EXPECT_EQ(readFile("patch.bin"), *earlier);
    }
    // filesHere() lists regular files, so the patch.bat folder does not appear in the expected
    // set.
    EXPECT_EQ(filesHere(), expected);
  }
}

// The rows are named by their labels, which keeps a failing hand-off recognisable in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Launcher, HandOff, ::testing::ValuesIn(handOffCases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
