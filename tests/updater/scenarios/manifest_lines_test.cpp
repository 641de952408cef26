// The pass line by line: what each kind of manifest line does to the working directory and
// what the pass tells of it; names that cannot be used or must be encoded.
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
#include "tests/updater/support/update_pass.h"
#include "updater/pass/patch.h"
#include "updater/updatefiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::Files;
using updatertest::filesHere;
using updatertest::LoopbackPass;
using updatertest::md5Report;
using updatertest::outOfDateStep;
using updatertest::PassShape;
using updatertest::passSteps;
using updatertest::Served;
using updatertest::startedSteps;
using updatertest::StopWhen;
using updatertest::UpdatePass;

// One row of the table test. In `served`, each name maps to a list of answers given one per
// request, and the last one repeats: a single {404, ...} answers all three attempts, while {503,
// ...}, {200, ...} fails once and then succeeds. A fourth value in an answer is the name it
// redirects to.
struct PassCase {
  const char* label;
  Files local;                     // the working directory before the pass
  Served served;                   // "version.dat" and the listed files
  std::vector<std::string> steps;  // what the pass tells between "checking" and "done"
  // Each file that must survive has to be listed, untouched local ones too, because the set of
  // names is compared as a whole.
  Files after;                     // files expected afterwards, besides "version.dat"
};

// GoogleTest finds this through the namespace of PassCase, so it must stay beside the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.label; }

// Tracing the retries helps when adding a row. In UpperCaseDigestIsRetriedThenGivenUp, line a
// fails once, line b still runs, and the second and third attempts at a come after the last line.
// In DuplicateLinesSeeEachDownload, the third line fetches a again and places it, so the retry
// left over from the first line finds the file current and tells nothing.
std::vector<PassCase> passCases() {
  // The contents differ in what a careless text conversion would damage: B ends in CR LF and C
  // holds a NUL byte. C needs its explicit length of 3, since a plain literal would end at the
  // NUL.
  const std::string A = "content of a\n", B = "content of b\r\n", C = std::string("c\0c", 3);
  const std::string OLD = "old content\n";
  // Hex digits in upper case do not match what md5Of returns, so a line listing this digest fails
  // its check on every download, whatever arrives.
  const std::string upperA = "0ADE9A15CD8C6ED3ECEB2C0E9BB7F7B6";
  // What is left on disk depends on the kind of failure. After an error status the local file
  // keeps its old bytes, as in PersistentErrorAnswerIsGivenUp. After an MD5 mismatch the
  // downloaded bytes stay in place, as in UpperCaseDigestIsRetriedThenGivenUp, which ends with a
  // holding A although no attempt matched. That is also why the last line of
  // AttemptsCountPerNameAcrossDuplicateLines, which lists the right digest, has nothing to tell.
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

// UpdatePass is already a test fixture, so only the parameter interface is added. Deriving from
// TestWithParam as well would bring in a second testing::Test base.
class PassCases : public UpdatePass, public ::testing::WithParamInterface<PassCase> {};

// Runs one row from start to finish: lay out the local files, serve the answers, run the pass,
// then compare the steps told, the bytes of each file, the set of names and the user agent.
TEST_P(PassCases, TellsItsStepsAndLeavesTheFiles) {
  const PassCase& c = GetParam();
  for (const auto& [name, content] : c.local) {
    // A bare name such as "a" has an empty parent path and nothing to create. For "data/keep" the
    // directory data is made first, which gives that row its existing subdirectory.
    if (fs::path(name).has_parent_path()) fs::create_directories(fs::path(name).parent_path());
    writeFile(name, content);
  }
  serve(c.served);

  EXPECT_EQ(runPass().steps, passSteps(c.steps));

  Files expected = c.after;
  // The manifest is expected on disk exactly as answered, even when it is the body of a 404. The
  // lookup throws if a row serves no "version.dat", so every row needs that entry.
  expected["version.dat"] = c.served.at("version.dat").back().body;
  std::set<std::string> expectedNames;
  for (const auto& [name, content] : expected) {
    expectedNames.insert(name);
    EXPECT_EQ(readFile(name), content) << "file: " << name;
  }
  // Comparing the whole set of names catches what the loop above cannot: a file left over or
  // created under an unexpected name.
  EXPECT_EQ(filesHere(), expectedNames);
  // The set folds equal agents together, so this holds only if at least one request was made and
  // all of them carried this same agent.
  EXPECT_EQ(agents(), std::set<std::string>{"Brannix/1.0"});
}

// The label becomes part of the test's name, so labels must be unique and consist of letters,
// digits and underscores. The rows are built before any fixture exists and cannot use its
// directory.
INSTANTIATE_TEST_SUITE_P(Manifests, PassCases, ::testing::ValuesIn(passCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The file at risk lies one level above the directory the pass works in. Its content differs from
// the listed digest, so a pass that accepted one of these names would find the file stale and
// replace it.
TEST_F(UpdatePass, NamesOutsideTheWorkingDirectoryAreNeitherReadNorFetchedNorWritten) {
  fs::create_directory("game");
  writeFile("victim", "outside\n");
  // This has to come after "victim" is written, because that relative name must land in the parent
  // directory. From here on the pass and filesHere work inside "game".
  fs::current_path("game");
  const std::string absolute = (dir / "victim").string();
  // The names leave the directory by dot-dot with either kind of slash, by an absolute path, or by
  // a drive prefix. "sub/.." leads back to the directory itself, which is no file either.
  const std::string names[] = {"../victim", "..\\victim", "sub/../../victim", "sub/..",
                               absolute,    "\\victim",   "C:victim",         "c:\\victim"};
  std::string manifest;
  Served served;
  for (const std::string& name : names) {
    manifest += name + "," + md5Of("replaced") + "\n";
    // Each name is really on offer, so an attempt to fetch it would succeed and show up in the
    // steps, the files and the requests.
    served[name] = {{200, "replaced"}};
  }
  served["version.dat"] = {{200, manifest}};
  serve(served);

  EXPECT_EQ(runPass().steps, passSteps({}));
  EXPECT_EQ(readFile(dir / "victim"), "outside\n");
  EXPECT_EQ(filesHere(), std::set<std::string>{"version.dat"});
  // The manifest is the sole request, so the names are turned down before anything is asked of the
  // server.
  EXPECT_EQ(requests(), std::vector<std::string>{"/downloads/version.dat"});
}

TEST_F(UpdatePass, NamesThatCannotNameAFileAreSkippedAndTheNextLineStillRuns) {
  // These directories make "folder" and "folder/sub" names of existing directories, and give
  // "folder\sub\a.dat" a place to land if a backslash were taken for a separator.
  fs::create_directories("folder/sub");
  // Besides empty names and names of directories, the list has components of 256 bytes, one more
  // than the 255 that LongNamesUpToTheComponentLimitUpdate accepts, and names with control
  // characters. The name with a NUL is built with its length, 3 + 1 + 4 = 8, or it would be cut to
  // "nul".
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
  // The usable name comes last, so it is placed only if none of the lines before it ended the
  // pass.
  manifest += "good," + md5Of("x") + "\n";
  served["good"] = {{200, "x"}};
  served["version.dat"] = {{200, manifest}};
  serve(served);

  const updatertest::Observed observed = runPass();
  EXPECT_EQ(observed.steps, passSteps({"updating good", "placed good"}));
  // An escape character in a reported name could steer the terminal it is printed on, so every
  // recorded event is searched, not the steps alone.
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
  const std::string served = "new";
  // All lines below list this digest, which matches what the server offers. The MD5 therefore
  // gives no reason to refuse the download, and the unreadable field must be what stops it.
  const std::string md5 = md5Of(served);
  const std::string sha = testsupport::sha256Of(served);
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry spoils one thing. 4611686018427387905 is 2^62 + 1 and still fits in 64 bits, while
  // the value for "huge" does not. The digests have 63 digits, 65 digits, or 64 characters ending
  // in a "g". In "repeated" both sizes are right, and the repetition alone is refused.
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
    // The old content does not match the listed MD5, so without the refusal the file would count
    // as stale and be fetched.
    writeFile(name, "old");
    manifest += name + "," + md5 + "," + fields + "\n";
    answers[name] = {{200, served}};
  }
  // This line can be read in full and stands behind the refused ones, so it also shows that the
  // pass goes on. The upper-case SHA-256 is accepted here, unlike an upper-case MD5.
  manifest += "upper," + md5 + ",size=3,sha256=" + upper + "\n";
  answers["upper"] = {{200, served}};
  answers["version.dat"] = {{200, manifest}};
  serve(answers);

  // The capture must start before the pass and be read after it, since reading also ends it.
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
  // Ten refused lines must give exactly ten lines of output, so "upper" adds none and no refusal
  // is told twice.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), std::size(refused)) << told;
}

// A name of 255 bytes leaves no room for a suffix, and one of 250 bytes leaves five. A temporary
// file named by lengthening the final name would therefore fail here. Each file's content is its
// own name, which keeps the two apart.
TEST_F(UpdatePass, LongNamesUpToTheComponentLimitUpdate) {
  const std::string names[] = {std::string(250, 'a'), std::string(255, 'b')};
  std::string manifest;
  Served served;
  std::vector<std::string> steps;
  for (const std::string& name : names) {
    manifest += name + "," + md5Of(name) + "\n";
    served[name] = {{200, name}};
    steps.insert(steps.end(), {"updating " + name, "placed " + name});
  }
  served["version.dat"] = {{200, manifest}};
  serve(served);

  EXPECT_EQ(runPass().steps, passSteps(steps));
  for (const std::string& name : names) EXPECT_EQ(readFile(name), name);
}

// The limit of three attempts belongs to the name and not to the line, so the number of lines does
// not multiply the downloads.
TEST_F(UpdatePass, ThousandDuplicateLinesOfAFileThatNeverMatchesCostThreeDownloads) {
  std::string manifest;
  for (int i = 0; i < 1000; ++i) manifest += "a," + md5Of("wanted") + "\n";
  serve({{"version.dat", {{200, manifest}}}, {"a", {{200, "served"}}}});

  runPass();
  // One request for the manifest and three for a.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(UpdatePass, NewFilesGetTheUsualModeAndTheClientCanBeRun) {
  // The mask belongs to the whole process, so it is fixed here to make the result independent of
  // the caller's environment, and restored right after the pass for the tests that follow.
  const mode_t mask = umask(022);
  serve({{"version.dat",
          {{200, "talvori.bin," + md5Of("#!/bin/sh\n") + "\ndata.pak," + md5Of("d") + "\n"}}},
         {"talvori.bin", {{200, "#!/bin/sh\n"}}},
         {"data.pak", {{200, "d"}}}});
  runPass();
  umask(mask);
  // With mask 022 the client gets 0777 less 022, which is 0755.
  EXPECT_EQ(fs::status("talvori.bin").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // An ordinary file gets 0666 less 022, which is 0644: no execute bit for anyone.
  EXPECT_EQ(fs::status("data.pak").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Asks the system itself whether this user may run the file, beyond comparing the mode bits.
  EXPECT_EQ(access("talvori.bin", X_OK), 0);
}

// The id of a process that has ended.

}  // namespace
