// Signed releases: the checks a signed manifest passes before the launcher takes it.
#include "updater/manifest/release.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/release_problem.h"
#include "updater/digests/digest.h"
#include "updater/manifest/manifest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::md5Of;
using testsupport::sha256Of;
using testsupport::TestKey;
using updater::ReleaseError;
using updater::ReleaseProblem;
using updatertest::refusal;

const std::string MANIFEST = "version.dat";  // the name its signatures are made for

// A manifest with a release line and the given file lines.
std::string manifestOf(const std::string& releaseLine, const std::vector<std::string>& names) {
  // The content of each file is taken to be its own name, so "a.pak" gets size=5 and the digests
  // of those five letters. The release line must bring its own line feed; an empty one gives a
  // manifest without a release line.
  std::string manifest = releaseLine;
  for (const std::string& name : names) {
    manifest += updater::formatFileLine(name, {name.size(), md5Of(name), sha256Of(name)});
  }
  return manifest;
}

// The input of one checkManifest call and its outcome: the manifest offered, the text of its
// signature file, and the manifest stored before. nullopt stands for a signature or a stored
// manifest that does not exist.
struct ManifestCase {
  const char* label;
  std::string manifest;
  std::optional<std::string> signature;
  std::optional<std::string> stored;
  std::optional<ReleaseProblem> problem;  // none: taken
};

TEST(CheckManifest, TakesOnlyASignedCurrentReleaseNoOlderThanTheStoredOne) {
  // The first two keys go into the list; the third stays out of it, to sign what must be refused.
  const TestKey first, second, stranger;
  const std::vector<signing::PublicKey> keys =
      signing::parseKeyList(first.publicBase64() + "," + second.publicBase64());
  // Taken once and passed to each call, so that no time goes by between writing the expiry times
  // and checking them.
  const auto now = std::chrono::system_clock::now();
  const std::string later = updater::formatUtc(std::chrono::floor<std::chrono::seconds>(now) + 1h);
  const std::string earlier =
      updater::formatUtc(std::chrono::floor<std::chrono::seconds>(now) - 1s);

  const std::string good = manifestOf("#brannix serial=7\n", {"a.pak", "maps/b.map"});
  std::string flipped = first.sign(MANIFEST, good);
  // One bit changes and the length stays, so the signature still decodes and is refused as wrong,
  // not as malformed.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x80);
  const std::string expiring = manifestOf("#brannix serial=7 expires=" + later + "\n", {"a"});
  const std::string expired = manifestOf("#brannix serial=7 expires=" + earlier + "\n", {"a"});
  // Past the clock's nanoseconds in 64 bits (2262-04-11), and the last time a release line holds.
  const auto expiringAt = [](const char* time) {
    return manifestOf("#brannix serial=7 expires=" + std::string(time) + "\n", {"a"});
  };
  const std::string after2262 = expiringAt("2262-04-12T00:00:00Z");
  const std::string in2300 = expiringAt("2300-01-01T00:00:00Z");
  const std::string in9999 = expiringAt("9999-12-31T23:59:59Z");
  const std::string in1970 = expiringAt("1970-01-01T00:00:00Z");
  const std::string noSerial = manifestOf("", {"a.pak"});
  const std::string twoLines = manifestOf("#brannix serial=7\n#brannix serial=8\n", {"a"});
  // The line of b is put together by hand, since formatFileLine writes size= and sha256= on its
  // lines.
  const std::string bare = manifestOf("#brannix serial=7\n", {"a"}) + "b," + md5Of("b") + "\n";
  const std::string sizeOnly =
      manifestOf("#brannix serial=7\n", {"a"}) + "b," + md5Of("b") + ",size=1\n";
  // The SHA-256 is good and the size is present but unreadable, so the refusal is for a malformed
  // field, not for a missing one.
  const std::string badSize = manifestOf("#brannix serial=7\n", {}) + "b," + md5Of("b") +
                              ",size=x,sha256=" + sha256Of("b") + "\n";
  const std::string older = manifestOf("#brannix serial=6\n", {"a"});
  // The serial of `good` over other files, and over the same files with an expiry added.
  const std::string sameSerial = manifestOf("#brannix serial=7\n", {"a.pak"});
  // Lists the same files as good, so only the release line differs: an equal serial asks for equal
  // bytes, not just for equal files.
  const std::string sameSerialExpiring =
      manifestOf("#brannix serial=7 expires=" + later + "\n", {"a.pak", "maps/b.map"});
  // Serves twice: as the stored manifest, where it has no serial to compare with, and as an
  // unsigned manifest that is offered.
  const std::string unsignedEra = "a," + md5Of("a") + "\n";
  const std::string sig = first.signatureFile(MANIFEST, good);

  // good has serial 7 and older has 6. With good stored, older is a rollback; with older stored,
  // good is taken. An equal serial is taken only with the same bytes, whichever of the two
  // manifests is the stored one. A signature covers the manifest's name as well, so the same bytes
  // signed as servers.dat are refused. The first 44 characters of a signature file count as
  // malformed, not as wrong.
  const ManifestCase cases[] = {
      {"GoodSignature", good, sig, std::nullopt, std::nullopt},
      {"SecondKeyOfTheList", good, second.signatureFile(MANIFEST, good), std::nullopt,
       std::nullopt},
      {"MissingSignature", good, std::nullopt, std::nullopt, ReleaseProblem::MissingSignature},
      {"TruncatedSignature", good, sig.substr(0, 44), std::nullopt,
       ReleaseProblem::MalformedSignature},
      {"GarbledSignature", good, "<html>404</html>\n", std::nullopt,
       ReleaseProblem::MalformedSignature},
      {"WrongKey", good, stranger.signatureFile(MANIFEST, good), std::nullopt,
       ReleaseProblem::WrongSignature},
      {"BitFlippedSignature", good, testsupport::base64Of(flipped), std::nullopt,
       ReleaseProblem::WrongSignature},
      {"SignatureOfAnotherManifest", good, first.signatureFile(MANIFEST, older), std::nullopt,
       ReleaseProblem::WrongSignature},
      {"SignatureOfTheServerList", good, first.signatureFile("servers.dat", good), std::nullopt,
       ReleaseProblem::WrongSignature},
      {"LowerSerialThanStored", older, first.signatureFile(MANIFEST, older), good,
       ReleaseProblem::Rollback},
      {"EqualSerialSameBytes", good, sig, good, std::nullopt},
      {"EqualSerialOtherFiles", sameSerial, first.signatureFile(MANIFEST, sameSerial), good,
       ReleaseProblem::SerialReused},
      {"EqualSerialOtherFilesTheOtherWay", good, sig, sameSerial, ReleaseProblem::SerialReused},
      {"EqualSerialOtherReleaseLine", sameSerialExpiring,
       first.signatureFile(MANIFEST, sameSerialExpiring), good, ReleaseProblem::SerialReused},
      {"HigherSerial", good, sig, older, std::nullopt},
      {"StoredWithoutReleaseLine", older, first.signatureFile(MANIFEST, older), unsignedEra,
       std::nullopt},
      {"NotYetExpired", expiring, first.signatureFile(MANIFEST, expiring), std::nullopt,
       std::nullopt},
      {"Expired", expired, first.signatureFile(MANIFEST, expired), std::nullopt,
       ReleaseProblem::Expired},
      {"ExpiresAfter2262", after2262, first.signatureFile(MANIFEST, after2262), std::nullopt,
       std::nullopt},
      {"ExpiresIn2300", in2300, first.signatureFile(MANIFEST, in2300), std::nullopt, std::nullopt},
      {"ExpiresIn9999", in9999, first.signatureFile(MANIFEST, in9999), std::nullopt, std::nullopt},
      {"ExpiredIn1970", in1970, first.signatureFile(MANIFEST, in1970), std::nullopt,
       ReleaseProblem::Expired},
      {"NoReleaseLine", noSerial, first.signatureFile(MANIFEST, noSerial), std::nullopt,
       ReleaseProblem::NoSerial},
      {"TwoReleaseLines", twoLines, first.signatureFile(MANIFEST, twoLines), std::nullopt,
       ReleaseProblem::MalformedReleaseLine},
      {"FileLineWithoutSizeAndSha256", bare, first.signatureFile(MANIFEST, bare), std::nullopt,
       ReleaseProblem::MissingFileFields},
      {"FileLineWithoutSha256", sizeOnly, first.signatureFile(MANIFEST, sizeOnly), std::nullopt,
       ReleaseProblem::MissingFileFields},
      {"FileLineWithABadSize", badSize, first.signatureFile(MANIFEST, badSize), std::nullopt,
       ReleaseProblem::MalformedFileFields},
      // The signature is checked first: an unsigned bare manifest is refused for its signature.
      {"UnsignedBareManifest", unsignedEra, std::nullopt, std::nullopt,
       ReleaseProblem::MissingSignature},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Set only when the call returns: a refusal throws before the assignment and leaves it empty.
    std::optional<updater::ReleaseInfo> release;
    EXPECT_EQ(refusal([&] {
                release = updater::checkManifest(c.manifest, c.signature, c.stored, keys, now);
              }),
              c.problem);
    // If a case that should be taken was refused, the comparison above has failed already and
    // there is no release to read.
    if (!c.problem && release) {
      EXPECT_EQ(release->serial, updater::findRelease(c.manifest)->serial);
    }
  }
}

// A release served from mirrors must expire, and not later than the limit ahead: a mirror that
// stopped updating cannot hold a launcher on it for longer. Without mirrors neither is asked.
TEST(CheckManifest, AMirroredReleaseExpiresWithinItsLongestLife) {
  const TestKey key;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(key.publicBase64());
  // Cut to whole seconds because a release line holds nothing finer: an expiry of exactly now plus
  // the longest life can then be written and tested.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto expiring = [&](std::chrono::seconds ahead) {
    return manifestOf("#brannix serial=7 expires=" + updater::formatUtc(now + ahead) + "\n", {"a"});
  };
  const std::chrono::hours life = std::chrono::days(60);
  // The limit itself is still allowed: 60 days ahead is taken, 60 days and one second is
  // ExpiresTooLate. A release without an expiry and one for the year 9999 are both taken without
  // mirrors, while one that has expired is refused either way.
  const struct {
    const char* label;
    std::string manifest;
    std::optional<ReleaseProblem> mirrored;  // with mirrors
    std::optional<ReleaseProblem> alone;     // without
  } cases[] = {
      {"NoExpiry", manifestOf("#brannix serial=7\n", {"a"}), ReleaseProblem::NoExpiry,
       std::nullopt},
      {"InAMonth", expiring(std::chrono::days(30)), std::nullopt, std::nullopt},
      {"AtTheLimit", expiring(life), std::nullopt, std::nullopt},
      {"ASecondPastTheLimit", expiring(life + 1s), ReleaseProblem::ExpiresTooLate, std::nullopt},
      {"InTheYear9999", manifestOf("#brannix serial=7 expires=9999-12-31T23:59:59Z\n", {"a"}),
       ReleaseProblem::ExpiresTooLate, std::nullopt},
      {"Expired", expiring(-1s), ReleaseProblem::Expired, ReleaseProblem::Expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string signature = key.signatureFile(MANIFEST, c.manifest);
    // The same signed manifest is checked twice. The longest life is the last argument, and
    // leaving it out, as the second call does, turns off both the demand for an expiry and the
    // limit on it.
    EXPECT_EQ(refusal([&] {
                updater::checkManifest(c.manifest, signature, std::nullopt, keys, now, life);
              }),
              c.mirrored);
    EXPECT_EQ(
        refusal([&] { updater::checkManifest(c.manifest, signature, std::nullopt, keys, now); }),
        c.alone);
  }
}

// The unsigned pass leaves the file of a line with a malformed or repeated field as it is; a
// signed manifest with one is refused. A SHA-256 in upper case is the same digits, taken by both.
TEST(CheckManifest, RefusesMalformedAndRepeatedFileFieldsThatTheLineTakesAsAbsent) {
  const TestKey key;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(key.publicBase64());
  const std::string hex = sha256Of("x");
  std::string upper = hex;
  // Digits have no upper case and stay as they are, so only the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The digest is the plain word md5 throughout, so the outcome hangs on size= and sha256= alone.
  // upper.substr(1) + "G" has the right 64 characters, but one is no hexadecimal digit. Some lines
  // have no line feed, as the last line of a manifest may.
  for (const std::string& line :
       std::vector<std::string>{"a,md5,size=\n", "a,md5,size=abc\n", "a,md5,size=-1\n",
                                "a,md5,size=1.5\n", "a,md5,size=4611686018427387905\n",
                                "a,md5,size=1,size=1\n", "a,md5,sha256=" + upper.substr(1) + "G",
                                "a,md5,sha256=" + hex.substr(1), "a,md5,sha256=" + hex + "0",
                                "a,md5,sha256=" + hex + ",sha256=" + hex, "a,md5,sha256=\n"}) {
    SCOPED_TRACE(line);
    const updater::ManifestLine fields = updater::parseLine(line);
    // Both fields come out empty, as if the line had not given them. The refusal below must still
    // be for malformed fields and not for missing ones, so checkManifest has to go by the problem
    // and not by the empty fields.
    EXPECT_TRUE(fields.problem);
    EXPECT_EQ(fields.size, std::nullopt);
    EXPECT_EQ(fields.sha256, std::nullopt);
    // The manifest has a serial and is properly signed below, so the check gets as far as the file
    // line.
    const std::string manifest = "#brannix serial=7\n" + line;
    EXPECT_EQ(refusal([&] {
                updater::checkManifest(manifest, key.signatureFile(MANIFEST, manifest),
                                       std::nullopt, keys, std::chrono::system_clock::now());
              }),
              ReleaseProblem::MalformedFileFields);
  }
  const std::string taken = "#brannix serial=7\na,md5,size=1,sha256=" + upper + "\n";
  EXPECT_NO_THROW(updater::checkManifest(taken, key.signatureFile(MANIFEST, taken), std::nullopt,
                                         keys, std::chrono::system_clock::now()));
}

TEST(CheckManifest, ReportsNameTheManifestAndTheReason) {
  const TestKey key;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(key.publicBase64());
  const auto now = std::chrono::system_clock::now();
  const std::string newer = manifestOf("#brannix serial=9\n", {"a"});
  const std::string older = manifestOf("#brannix serial=8\n", {"a"});
  const std::string bare = "#brannix serial=9\nmaps/b.map," + md5Of("b") + "\n";
  // Gives the text of the refusal, or "taken" if there was none. An exception of another type is
  // let through and fails the test.
  auto what = [&](const std::string& manifest, const std::optional<std::string>& signature,
                  const std::optional<std::string>& stored) {
    try {
      updater::checkManifest(manifest, signature, stored, keys, now);
    } catch (const ReleaseError& error) {
      return std::string(error.what());
    }
    return std::string("taken");
  };
  // The texts are compared whole, so a change to the wording of a release error has to be made
  // here too.
  EXPECT_EQ(what(newer, std::nullopt, std::nullopt),
            "version.dat is refused: there is no signature version.dat.sig");
  EXPECT_EQ(what(older, key.signatureFile(MANIFEST, older), newer),
            "version.dat is refused: its serial 8 is lower than the serial 9 of the stored "
            "version.dat: it is an older release");
  EXPECT_EQ(what(bare, key.signatureFile(MANIFEST, bare), std::nullopt),
            "version.dat is refused: the line of \"maps/b.map\" has no size= and sha256=");

  const std::string hex = sha256Of("b");
  // The first text of each pair goes after the MD5 on the line; the second is what follows the
  // common start of the message. A bad value is quoted, while a repeated field is named by its key
  // alone. Neither blanks around the second size=1 nor a field between the two sha256= hides the
  // repetition.
  const std::pair<std::string, std::string> fieldCases[] = {
      {"size=x,sha256=" + hex, "the line of \"maps/b.map\" has a bad size \"x\""},
      {"size=1, size=1 ,sha256=" + hex, "the line of \"maps/b.map\" repeats size="},
      {"size=1,sha256=ABC",
       "the line of \"maps/b.map\" has a bad SHA-256 \"ABC\" (64 "
       "hexadecimal digits wanted)"},
      {"sha256=" + hex + ",size=1,sha256=" + hex, "the line of \"maps/b.map\" repeats sha256="},
  };
  for (const auto& [fields, reason] : fieldCases) {
    SCOPED_TRACE(fields);
    const std::string manifest =
        "#brannix serial=9\nmaps/b.map," + md5Of("b") + "," + fields + "\n";
    EXPECT_EQ(what(manifest, key.signatureFile(MANIFEST, manifest), std::nullopt),
              "version.dat is refused: " + reason);
  }
}

}  // namespace
