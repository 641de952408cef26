// The update pass with release data: signed manifests, the size and SHA-256 of listed files, and
// the signed hand-off, against a release held in memory (and a body cut off past its size, over
// a loopback server).
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "names/names.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"
#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/release_problem.h"
#include "tests/updater/support/update_pass.h"
#include "updater/manifest/release_line.h"
#include "updater/pass/patch.h"
#include "updater/updatefiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::fileLine;
using testsupport::md5Of;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::TestKey;
using testsupport::writeFile;
using updater::ReleaseProblem;
using updatertest::Answer;
using updatertest::keptReport;
using updatertest::md5Report;
using updatertest::passSteps;
using updatertest::sha256Report;

// Serial 100 lies between the 99 of `older` and the 101 that releaseLine(1) gives, so tests can
// place a stored manifest below or above it. A signed manifest without such a line is refused, as
// the case NoReleaseLine shows.
const std::string RELEASE = "#brannix serial=100\n";
// The release line of the n-th of several releases a test publishes one after another: each has a
// serial of its own, as a changed release must.
std::string releaseLine(int n) { return "#brannix serial=" + std::to_string(100 + n) + "\n"; }
// A signature covers this name as well as the bytes: one made for "servers.dat" over the same
// manifest is refused as wrong.
const std::string MANIFEST = "version.dat";  // the name its signatures are made for

// An update server under /downloads/ publishing files by name (anything else answers 404), held
// in memory, and the launcher's release keys set to two keys of the test's own.
class ReleaseServer : public updatertest::UpdatePass {
 protected:
  // The base is set up first, then both keys go into one comma-separated list, so a signature by
  // either of them is accepted. `stranger` stays out of the list, which makes its signatures wrong
  // ones.
  void SetUp() override {
    UpdatePass::SetUp();
    settings.releaseKeys = signing::parseKeyList(key.publicBase64() + "," + second.publicBase64());
  }

  // Keeps the bytes besides serving them, because hold() later serves the same body again with a
  // delay.
  void put(const std::string& name, const std::string& bytes) {
    m_files[name] = bytes;
    serve({{name, {{200, bytes}}}});
  }
  void drop(const std::string& name) {
    m_files.erase(name);
    // An empty list of answers takes the name off the server, so a later request for it gets the
    // 404 of a file that was never published.
    serve({{name, {}}});
  }
  // The answer of `name` comes only after a long wait (longer than any test), from now on.
  void hold(const std::string& name) {
    // The body comes from what put() stored, so the file has to be put first; for an unknown name
    // the lookup would add an empty entry and serve an empty body.
    serve({{name, {Answer{.body = m_files[name], .delay = std::chrono::seconds(20)}}}});
  }
  // How often `name` was asked for.
  std::size_t asked(const std::string& name) {
    // Counts over all requests of the test, whatever takeRequests() has already handed out, and
    // compares whole paths: asking for "version.dat.sig" does not count for "version.dat".
    return std::ranges::count(requests(), "/downloads/" + name);
  }
  // Publishes version.dat and, when given, version.dat.sig.
  void publish(const std::string& manifest, const std::optional<std::string>& signature) {
    put("version.dat", manifest);
    if (signature) {
      put("version.dat.sig", *signature);
    } else {
      // Tests with several cases publish on the same server, so the signature of an earlier case
      // has to go; otherwise a case without one would be answered with the old file.
      drop("version.dat.sig");
    }
  }
  // Publishes the manifest with a signature of `key` in signed mode, unsigned otherwise.
  void publishInMode(const std::string& manifest, bool signedMode) {
    // Without release keys the pass runs unsigned. The keys stay cleared after this call, so a
    // test that goes through both modes has to set them again before each round.
    if (!signedMode) settings.releaseKeys.clear();
    publish(manifest,
            signedMode ? std::optional(key.signatureFile(MANIFEST, manifest)) : std::nullopt);
  }

  // The names asked for since the last call.
  std::vector<std::string> takeRequests() {
    // m_taken is the index of the first request not yet handed out. With three requests logged and
    // m_taken at 2, only the third is returned, and m_taken becomes 3. The cut assumes that every
    // path starts with "/downloads/", so "/downloads/a" becomes "a".
    const std::vector<std::string> all = requests();
    std::vector<std::string> names;
    for (std::size_t i = m_taken; i < all.size(); ++i)
      names.push_back(all[i].substr(std::string("/downloads/").size()));
    m_taken = all.size();
    return names;
  }

  // Runs the pass, expecting it to end with every line handled, and returns its steps.
  std::vector<std::string> runPass() {
    // Hides the runPass of the base, which takes options and returns more than the steps.
    // Exceptions of the pass go through to the caller, which the tests of refused manifests rely
    // on.
    updatertest::Recorder recorder;
    EXPECT_EQ(pass(recorder), updater::PassEnd::Done);
    return recorder.steps();
  }

  TestKey key, second, stranger;

 private:
  std::map<std::string, std::string> m_files;
  std::size_t m_taken = 0;
};

// The stop while the signed manifest or its signature is awaited: the pass ends at once, and
// nothing is written.
class SignedManifestStopped : public ReleaseServer,
                              public ::testing::WithParamInterface<const char*> {};

// publishInMode puts both files before hold() delays one of them, so the other is answered at once
// and the pass can only be waiting for the file under test.
TEST_P(SignedManifestStopped, WhileItsFetchWaitsEndsThePassWithNothingWritten) {
  const std::string manifest = releaseLine(1) + fileLine("a", "content of a\n");
  publishInMode(manifest, true);
  hold(GetParam());
  updatertest::Recorder recorder;
  {
    // The stop is asked for only once the held file has been requested. Stopping earlier could end
    // the pass before its fetch began, and the wait would go untested.
    const updatertest::StopWhen closed([this] { return asked(GetParam()) > 0; });
    EXPECT_EQ(pass(recorder, {}, closed.token()), updater::PassEnd::Stopped);
  }
  EXPECT_EQ(recorder.steps(), updatertest::startedSteps({}));
  // The directory has to be wholly empty: no version.dat, no digest memory and no temporary of a
  // fetch that was broken off.
  EXPECT_TRUE(updatertest::filesHere().empty());
}

INSTANTIATE_TEST_SUITE_P(Fetches, SignedManifestStopped,
                         ::testing::Values("version.dat", "version.dat.sig"), [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in the names
                           // of parameterized tests, so the file names with their dots are mapped
                           // to words.
                           return std::string(info.param) == "version.dat" ? "Manifest"
                                                                           : "Signature";
                         });

// One byte shorter than A (12 against 13), so a line with a size makes this file stale before any
// digest is compared.
const std::string OLD = "old content\n";
// Its 13 bytes are written out below as "listed 13" and ",size=13", and as the 14 of A with one
// character more; those numbers have to change along with this text.
const std::string A = "content of a\n";

TEST_F(ReleaseServer, SignedManifestOffersPatchesThatItsSignatureCovers) {
  // The two versions differ in 100 of 50,000 bytes, from offset 20,000 on, and have the same size.
  const std::string old(50'000, 'o');
  std::string now = old;
  now.replace(20'000, 100, std::string(100, 'n'));
  const std::string patch = updatertest::patchOf(old, now);
  std::string line = fileLine("pack.bin", now);
  // fileLine ends with a newline, so the patch field goes in just before the last character and
  // stays part of the same line.
  line.insert(line.size() - 1,
              updater::formatPatchField(md5Of(old), patch.size(), sha256Of(patch)));
  const std::string manifest = RELEASE + line;
  const std::string patchName = updater::patchName(md5Of(now), md5Of(old));
  put(patchName, patch);
  put("pack.bin", now);

  // Another patch field than the one signed: refused whole.
  std::string forged = manifest;
  // Skips the six characters of "patch=" and overwrites the next 32, as many as an MD5 has in hex.
  // The length of the manifest stays the same, and the signature published with it is still the
  // one over the unchanged text.
  forged.replace(forged.find("patch=") + 6, 32, std::string(32, 'f'));
  publish(forged, key.signatureFile(MANIFEST, manifest));
  writeFile("pack.bin", old);
  EXPECT_THROW(runPass(), updater::ReleaseError);
  // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 50,000 bytes.
  EXPECT_TRUE(readFile("pack.bin") == old);

  publish(manifest, key.signatureFile(MANIFEST, manifest));
  // Drops the requests of the refused pass, so that the list taken below holds those of the second
  // pass alone.
  takeRequests();
  EXPECT_EQ(runPass(), passSteps({"updating pack.bin", "placed pack.bin"}));
  EXPECT_TRUE(readFile("pack.bin") == now);
  const std::vector<std::string> asked = takeRequests();
  // The whole file is on the server too, and downloading it would give the same steps and the same
  // content. Only the requests tell the two ways apart: the patch was asked for, and pack.bin was
  // not.
  EXPECT_NE(std::find(asked.begin(), asked.end(), patchName), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "pack.bin"), asked.end());
}

struct ManifestCase {
  const char* label;
  std::string manifest;
  std::optional<std::string> signature;
  std::optional<std::string> stored;      // version.dat before the pass
  std::optional<ReleaseProblem> problem;  // none: the manifest is taken
};

using SignedManifest = ReleaseServer;

TEST_F(SignedManifest, IsStoredAndUsedOnlyWhenItsSignatureSerialAndFieldsHold) {
  // Cut to whole seconds before the expiry times are worked out from it and given to formatUtc.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string good = RELEASE + fileLine("a", A);
  const std::string older = "#brannix serial=99\n" + fileLine("a", A);
  const std::string expired =
      "#brannix serial=100 expires=" + updater::formatUtc(now - std::chrono::hours(1)) + "\n" +
      fileLine("a", A);
  // An MD5 alone is enough for a line of an unsigned manifest, but a signed one must also give
  // size and SHA-256.
  const std::string bare = RELEASE + "a," + md5Of(A) + "\n";
  // Without mirrors a release may expire as late as it likes.
  const std::string farAhead =
      "#brannix serial=100 expires=" + updater::formatUtc(now + std::chrono::days(3650)) + "\n" +
      fileLine("a", A);
  const std::string noSerial = fileLine("a", A);
  // The serial of `good` over another release.
  const std::string reused = RELEASE + fileLine("a", A) + fileLine("b", "b");
  // The bit is flipped in the raw signature, which is then encoded anew. The file is still
  // well-formed base64, so the pass must report a wrong signature and not a malformed one, as it
  // does for the text cut to 86 characters.
  std::string flipped = key.sign(MANIFEST, good);
  flipped[63] = static_cast<char>(flipped[63] ^ 0x10);

  // The cases with a bad signature store `older`, whose serial 99 is below the 100 published, so
  // the serial cannot be the cause of the refusal. Among the cases with a good signature, 100 over
  // a stored 99 is taken, 100 over the same bytes is taken, 100 over other bytes is SerialReused,
  // and 99 over a stored 100 is Rollback.
  const ManifestCase cases[] = {
      {"GoodSignature", good, key.signatureFile(MANIFEST, good), std::nullopt, std::nullopt},
      {"SecondKeyOfTheList", good, second.signatureFile(MANIFEST, good), std::nullopt,
       std::nullopt},
      {"EqualSerialToTheStoredOne", good, key.signatureFile(MANIFEST, good), good, std::nullopt},
      {"HigherSerialThanTheStoredOne", good, key.signatureFile(MANIFEST, good), older,
       std::nullopt},
      {"MissingSignature", good, std::nullopt, older, ReleaseProblem::MissingSignature},
      {"TruncatedSignature", good, key.signatureFile(MANIFEST, good).substr(0, 86), older,
       ReleaseProblem::MalformedSignature},
      {"WrongKey", good, stranger.signatureFile(MANIFEST, good), older,
       ReleaseProblem::WrongSignature},
      {"SignatureOfTheServerList", good, key.signatureFile("servers.dat", good), older,
       ReleaseProblem::WrongSignature},
      {"BitFlippedSignature", good, testsupport::base64Of(flipped), older,
       ReleaseProblem::WrongSignature},
      {"LowerSerialThanTheStoredOne", older, key.signatureFile(MANIFEST, older), good,
       ReleaseProblem::Rollback},
      {"EqualSerialOverOtherBytes", good, key.signatureFile(MANIFEST, good), reused,
       ReleaseProblem::SerialReused},
      {"Expired", expired, key.signatureFile(MANIFEST, expired), std::nullopt,
       ReleaseProblem::Expired},
      {"ExpiryTenYearsAheadFromTheOnlySource", farAhead, key.signatureFile(MANIFEST, farAhead),
       std::nullopt, std::nullopt},
      {"FileLineWithoutSizeAndSha256", bare, key.signatureFile(MANIFEST, bare), std::nullopt,
       ReleaseProblem::MissingFileFields},
      {"NoReleaseLine", noSerial, key.signatureFile(MANIFEST, noSerial), std::nullopt,
       ReleaseProblem::NoSerial},
  };
  put("a", A);
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A case that takes its manifest leaves the new content behind, so the stale file is written
    // again for each case.
    writeFile("a", OLD);
    if (c.stored) {
      writeFile("version.dat", *c.stored);
    } else {
      fs::remove("version.dat");
    }
    publish(c.manifest, c.signature);
    takeRequests();

    // Declared outside the try block because the steps are also checked in the handler; runPass()
    // would lose them when the pass throws.
    updatertest::Recorder recorder;
    try {
      pass(recorder);
      EXPECT_FALSE(c.problem) << "the pass took the manifest";
      EXPECT_EQ(recorder.steps(), passSteps({"updating a", "placed a"}));
      EXPECT_EQ(readFile("version.dat"), c.manifest);
      EXPECT_EQ(readFile("a"), A);
    } catch (const updater::ReleaseError& error) {
      // Guards the dereference in the next line: when a case expects no problem, the test ends
      // here with the message of the error.
      ASSERT_TRUE(c.problem) << error.what();
      EXPECT_EQ(error.problem(), *c.problem) << error.what();
      EXPECT_EQ(error.file(), "version.dat");
      EXPECT_EQ(recorder.steps(), updatertest::startedSteps({}));
      if (c.stored) {
        EXPECT_EQ(readFile("version.dat"), *c.stored);
      } else {
        EXPECT_FALSE(fs::exists("version.dat"));
      }
      EXPECT_EQ(readFile("a"), OLD);
      // Both are asked for at once; nothing else is.
      std::vector<std::string> asked = takeRequests();
      // The order in which the two requests arrive is not fixed, so they are sorted before the
      // comparison.
      std::sort(asked.begin(), asked.end());
      EXPECT_EQ(asked, (std::vector<std::string>{"version.dat", "version.dat.sig"}));
    }
  }
}

// A stored manifest that cannot be read sets no serial floor: the fresh signed one replaces it,
// whatever its serial.
TEST_F(SignedManifest, StoredCopyThatCannotBeReadSetsNoFloorAndIsReplaced) {
  // The limit lets the small fresh manifest through, while the 5,000 filler characters put the
  // stored one above it. If its serial 999 were read all the same, the fresh serial 100 would be
  // refused as a rollback.
  settings.limits.manifestBytes = 4096;
  const std::string fresh = RELEASE + fileLine("a", A);
  const std::string higher = "#brannix serial=999\n" + std::string(5000, '#') + "\n";
  const struct {
    const char* label;
    // Returns void because the ASSERT in the second maker needs a function without a result; a
    // failure there leaves only the maker, not the test.
    void (*make)(const std::string& higher);
  } cases[] = {
      {"TooLarge", [](const std::string& stored) { writeFile("version.dat", stored); }},
      {"Fifo", [](const std::string&) { ASSERT_EQ(mkfifo("version.dat", 0600), 0); }},
  };
  put("a", A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The round before leaves a version.dat behind, and mkfifo fails when the name exists.
    fs::remove_all("version.dat");
    writeFile("a", OLD);
    c.make(higher);
    publish(fresh, key.signatureFile(MANIFEST, fresh));
    EXPECT_EQ(runPass(), passSteps({"updating a", "placed a"}));
    EXPECT_EQ(readFile("version.dat"), fresh);
  }
}

// Kept downloads are judged against the manifest only once it is known: one of a line that is
// gone is removed, one of a listed line is continued.
TEST_F(SignedManifest, KeptDownloadsAreJudgedByTheNewManifest) {
  const std::string manifest = RELEASE + fileLine("a", A);
  put("a", A);
  publish(manifest, key.signatureFile(MANIFEST, manifest));
  // Built from the platform's own prefix, mark and suffix, so that the pass takes the file for a
  // kept download; the 16 characters in the middle belong to no listed line.
  const std::string gone = std::string(platform::TEMPORARY_PREFIX) +
                           std::string(platform::PARTIAL_MARK) + "0123456789abcdef" +
                           std::string(platform::TEMPORARY_SUFFIX);
  writeFile(gone, "a download of a line no manifest has");

  EXPECT_EQ(runPass(), passSteps({"updating a", "placed a"}));
  EXPECT_EQ(readFile("a"), A);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(testsupport::temporariesIn("."), std::vector<std::string>{});
}

// Whether the file that `name` names now was opened between watch() and opened().
class OpenWatch {
 public:
  // The watch is on the file that the name leads to at this moment, not on the name. When a
  // download is put in its place, opening the new file is not counted. IN_NONBLOCK lets opened()
  // return when no event is waiting.
  explicit OpenWatch(const std::string& name) : m_fd(inotify_init1(IN_NONBLOCK)) {
    if (m_fd < 0 || inotify_add_watch(m_fd, name.c_str(), IN_OPEN | IN_ACCESS) < 0) {
      throw std::runtime_error("inotify is not available");
    }
  }
  ~OpenWatch() { close(m_fd); }
  // Each object closes its descriptor, so a copy would close the same one twice.
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Reads until the queue is empty, when the non-blocking read returns -1, and so uses the events
  // up: a second call tells only of what came after the first.
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (ssize_t got; (got = read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        seen = seen || (event->mask & (IN_OPEN | IN_ACCESS)) != 0;
        // Events vary in length, as a name of `len` bytes may follow the fixed part; the next
        // event starts behind both.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int m_fd;
};

using ListedFiles = ReleaseServer;

TEST_F(ListedFiles, LocalFileOfAnotherSizeIsStaleWithoutBeingRead) {
  const struct {
    const char* label;
    std::string local;
    bool read;      // the local file is opened for its digest
    bool download;  // it is stale
  } cases[] = {
      {"AnotherSize", A + "longer", false, true},
      {"SameSizeOtherBytes", std::string(A.size(), 'x'), true, true},
      {"Current", A, true, false},
  };
  put("a", A);
  for (const bool signedMode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (signedMode ? " signed" : " unsigned"));
      // Set in each round because the unsigned rounds clear the keys.
      settings.releaseKeys = signing::parseKeyList(key.publicBase64());
      // The manifest has the same bytes in every round, so serial 100 may be published again over
      // the stored copy.
      publishInMode(RELEASE + fileLine("a", A), signedMode);
      writeFile("a", c.local);
      // Created after the local file is written, so the test's own write is not counted as an
      // opening.
      OpenWatch watch("a");
      EXPECT_EQ(runPass(), c.download ? passSteps({"updating a", "placed a"}) : passSteps({}));
      // Asked before readFile below, which opens the file itself; in the case Current that is
      // still the watched one.
      EXPECT_EQ(watch.opened(), c.read);
      EXPECT_EQ(readFile("a"), A);
    }
  }
}

TEST_F(ListedFiles, DownloadReplacesTheFileOnlyWhenSizeMd5AndSha256AllMatch) {
  const std::string other = "other content\n";
  // A download of A that does not match the line of `wanted` (whose MD5 is `md5Wanted`).
  const auto mismatch = [](const std::string& outcome, const std::string& md5Wanted,
                           const std::string& wanted) {
    return "failed a: mismatch, " + outcome + md5Report(md5Of(A), md5Wanted) +
           sha256Report(sha256Of(A), sha256Of(wanted)) + keptReport(A.size());
  };
  // Each failing case breaks one check: the tail exceeds the listed 13 bytes, only the SHA-256 is
  // of other content, or the line lists 14 bytes where 13 are served. A body that is too long is
  // reported without digests. The first two attempts end with "again", the third gives up, and the
  // old file stays.
  const struct {
    const char* label;
    std::string line;
    std::string served;
    std::vector<std::string> steps;  // between "checking" and "done"
    std::string after;               // the local file afterwards
  } cases[] = {
      {"AllMatch", fileLine("a", A), A, {"updating a", "placed a"}, A},
      {"LongerThanItsSize",
       fileLine("a", A),
       A + "and a tail",
       {"updating a", "failed a: too long, again [listed 13]", "updating a",
        "failed a: too long, again [listed 13]", "updating a",
        "failed a: too long, given up after 3 [listed 13]"},
       OLD},
      {"Sha256MismatchWithMatchingMd5",
       "a," + md5Of(A) + ",size=13,sha256=" + sha256Of(other) + "\n",
       A,
       {"updating a", mismatch("again", md5Of(A), other), "updating a",
        mismatch("again", md5Of(A), other), "updating a",
        mismatch("given up after 3", md5Of(A), other)},
       OLD},
      {"ShorterThanItsSize",
       "a," + md5Of(A + "!") + ",size=14,sha256=" + sha256Of(A + "!") + "\n",
       A,
       {"updating a", mismatch("again", md5Of(A + "!"), A + "!"), "updating a",
        mismatch("again", md5Of(A + "!"), A + "!"), "updating a",
        mismatch("given up after 3", md5Of(A + "!"), A + "!")},
       OLD},
  };
  // version.dat stays between rounds, and a serial may not be used again over other bytes, so the
  // eight rounds take the serials 101 to 108.
  int release = 0;
  for (const bool signedMode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (signedMode ? " signed" : " unsigned"));
      settings.releaseKeys = signing::parseKeyList(key.publicBase64());
      publishInMode(releaseLine(++release) + c.line, signedMode);
      put("a", c.served);
      writeFile("a", OLD);
      EXPECT_EQ(runPass(), passSteps(c.steps));
      EXPECT_EQ(readFile("a"), c.after);
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(".")) {
        names.insert(entry.path().filename().string());
      }
      EXPECT_EQ(names,
                (std::set<std::string>{"a", std::string(names::DIGEST_MEMORY_FILE), "version.dat"}))
          << "a temporary was left";
    }
  }
}

// A check the line declares does not fall away without a signature either: the line is not
// taken by its MD5 alone, and its file stays as it is.
TEST_F(ListedFiles, UnsignedPassLeavesTheFileOfALineWithMalformedFieldsAsItIs) {
  settings.releaseKeys.clear();
  // MD5 and SHA-256 are those of the file served, so only the unreadable size keeps the line from
  // being used.
  publish("a," + md5Of(A) + ",size=many,sha256=" + sha256Of(A) + "\n", std::nullopt);
  put("a", A);
  writeFile("a", OLD);
  // The complaint about the line goes to stderr and is no step of the pass, so the capture has to
  // start before the pass runs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runPass(), passSteps({}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the line of \"a\" has a bad size"),
            std::string::npos);
  EXPECT_EQ(readFile("a"), OLD);
}

TEST_F(ListedFiles, LongBodyIsCutOffRatherThanReadToItsEnd) {
  constexpr std::size_t PIECE = 64 << 10, PIECES = 1024;  // 64 MiB offered
  // Atomic because the server's handler adds to it while the test's thread reads it. It is
  // declared before the server, so it outlives the handlers that refer to it.
  std::atomic<std::size_t> sent{0};
  testsupport::LoopbackServer big;
  big.server().Get("/downloads/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(PIECE * PIECES, "application/octet-stream",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    const std::string piece(PIECE, 'b');
                                    // Fails once the client has closed the connection, which ends
                                    // the body; a piece that could not be written is not counted.
                                    if (!sink.write(piece.data(), piece.size())) return false;
                                    sent += PIECE;
                                    return offset + PIECE < PIECE * PIECES;
                                  });
  });
  big.server().Get("/downloads/version.dat",
                   [&](const httplib::Request&, httplib::Response& response) {
                     response.set_content(RELEASE + "big," + md5Of("0123456789") +
                                              ",size=10,sha256=" + sha256Of("0123456789") + "\n",
                                          "text/plain");
                   });
  big.start();
  settings.updateUrl = big.url("/downloads/");
  settings.releaseKeys.clear();
  // Four bytes where the line lists ten, so the file is stale and the pass has to ask for the
  // body.
  writeFile("big", "kept");

  // Over a session of the pass's own, to the server above: how far the body is read is the point.
  updatertest::Recorder recorder;
  EXPECT_EQ(updater::updatefiles(settings, recorder), updater::PassEnd::Done);
  const std::vector<std::string> steps = recorder.steps();
  EXPECT_NE(std::ranges::find(steps, "failed big: too long, again [listed 10]"), steps.end())
      << testing::PrintToString(steps);
  EXPECT_EQ(readFile("big"), "kept");
  // `sent` counts what was handed to the connection, over all attempts together, so it may run
  // ahead of what the pass read. The bound of 32 MiB, half of one body, leaves room for that and
  // still fails if a single body is read to its end.
  EXPECT_LT(sent.load(), PIECE * PIECES / 2) << "the body was read far past its size";
}

class SignedHandOff : public ReleaseServer {
 protected:
  // The 70,000 bytes are repeated as ",size=70000" in the hand-off cases below, and the two have
  // to agree.
  const std::string launcher = std::string(70'000, 'L');
  const std::string script = "copy patch.bin brannix.exe\r\n";

  void SetUp() override {
    ReleaseServer::SetUp();
    put("brannix.exe", launcher);
    put("patch.bat", script);
    writeFile("brannix.exe", "running launcher");
    writeFile("patch.bat", "earlier script");
  }
};

TEST_F(SignedHandOff, WritesBothFilesWhenBothMatchTheirLines) {
  const std::string manifest =
      RELEASE + fileLine("brannix.exe", launcher) + fileLine("patch.bat", script);
  publish(manifest, key.signatureFile(MANIFEST, manifest));

  updatertest::Recorder recorder;
  // The new launcher is written as patch.bin, and brannix.exe keeps its content; copying the one
  // over the other is left to the script. The pass ends with the out-of-date step and does not go
  // on to handle the lines.
  EXPECT_EQ(pass(recorder), updater::PassEnd::HandedOff);
  EXPECT_EQ(recorder.steps(), updatertest::startedSteps({updatertest::outOfDateStep()}));
  EXPECT_EQ(readFile("patch.bin"), launcher);
  EXPECT_EQ(readFile("patch.bat"), script);
  EXPECT_EQ(readFile("brannix.exe"), "running launcher");
}

TEST_F(SignedHandOff, WritesNeitherFileWhenEitherDoesNotMatchItsLine) {
  const std::string otherScript = "copy patch.bin brannix.bak\r\n";  // as long as the script
  // The server keeps the right launcher and script throughout; only the lines change, so each
  // failure comes from comparing a good download with its line, or from a script that is not
  // listed.
  const struct {
    const char* label;
    std::string lines;  // after the release line
    std::string failure;
  } cases[] = {
      {"LauncherDiffersFromItsLine",
       fileLine("brannix.exe", launcher + "?") + fileLine("patch.bat", script),
       "download of brannix.exe does not match"},
      {"LauncherSha256DiffersWithMatchingMd5",
       "brannix.exe," + md5Of(launcher) + ",size=70000,sha256=" + sha256Of(otherScript) + "\n" +
           fileLine("patch.bat", script),
       "download of brannix.exe does not match"},
      {"LauncherLongerThanItsSize",
       "brannix.exe," + md5Of(launcher) + ",size=100,sha256=" + sha256Of(launcher) + "\n" +
           fileLine("patch.bat", script),
       "download of brannix.exe is longer than its listed size"},
      {"ScriptDiffersFromItsLine",
       fileLine("brannix.exe", launcher) + fileLine("patch.bat", otherScript),
       "download of patch.bat does not match"},
      {"NoScriptLine", fileLine("brannix.exe", launcher), "does not list patch.bat"},
  };
  int release = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string manifest = releaseLine(++release) + c.lines;
    publish(manifest, key.signatureFile(MANIFEST, manifest));
    updatertest::Recorder recorder;
    try {
      pass(recorder);
      // Without this a pass that returned would skip the handler, and the case could succeed with
      // nothing refused.
      ADD_FAILURE() << "the pass returned";
    } catch (const updater::UpdateError& error) {
      EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("neither patch.bin nor patch.bat was written"),
                std::string::npos)
          << error.what();
    }
    // Nothing restores the files between the cases, so a file written in one case would also fail
    // the later ones.
    EXPECT_FALSE(fs::exists("patch.bin"));
    EXPECT_EQ(readFile("patch.bat"), "earlier script");
    EXPECT_EQ(readFile("brannix.exe"), "running launcher");
  }
}

}  // namespace
