// Signed releases: the release line, the size and SHA-256 fields of a file line, and the
// checks a signed manifest passes before the launcher takes it.
#include "updater/release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/md5_reference.h"
#include "tests/updater/release_print.h"

namespace {

using namespace std::chrono_literals;
using testsupport::sha256Of;
using testsupport::TestKey;
using updater::ReleaseError;
using updater::ReleaseProblem;
using updatertest::md5Of;

// The signature cases below sign under this name, and one signed under "servers.dat" must be
// refused, so the name is part of what a signature covers.
const std::string MANIFEST = "version.dat";  // the name its signatures are made for

// The problem `action` is refused with, or none when it is taken.
template <typename Action>
std::optional<ReleaseProblem> refusal(Action action) {
  // Only ReleaseError is caught. Any other exception leaves this helper and fails the calling
  // test, so a crash in the parser cannot pass for a refusal.
  try {
    action();
    return std::nullopt;
  } catch (const ReleaseError& error) {
    // These are EXPECT checks because a function that returns a value cannot use the ASSERT
    // macros. They run on each refusal, so even parseReleaseLine and parseFileFields, which are
    // handed a bare line, must name version.dat in their error.
    EXPECT_EQ(error.file(), "version.dat");
    EXPECT_TRUE(std::string(error.what()).starts_with("version.dat is refused: ")) << error.what();
    return error.problem();
  }
}

// Checks both directions on the same table, then feeds parseUtc texts that each miss the form or
// the calendar in some way.
TEST(UtcTime, ReadsExactlyTheOneFormAndWritesIt) {
  using std::chrono::sys_days;
  // The table holds a leap day, the epoch itself, the last second of year 9999 and a day in 2262
  // that no longer fits a 64-bit count of nanoseconds. Times are therefore kept in whole seconds.
  const std::pair<const char*, std::chrono::sys_seconds> good[] = {
      {"2026-12-15T10:09:03Z", sys_days(std::chrono::year(2026) / 12 / 15) + 10h + 9min + 3s},
      {"2024-02-29T23:59:59Z", sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s},
      {"1970-01-01T00:00:00Z", std::chrono::sys_seconds{}},
      {"2262-04-12T00:00:00Z", sys_days(std::chrono::year(2262) / 4 / 12)},
      {"9999-12-31T23:59:59Z", sys_days(std::chrono::year(9999) / 12 / 31) + 23h + 59min + 59s},
  };
  for (const auto& [text, time] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(updater::parseUtc(text), time);
    EXPECT_EQ(updater::formatUtc(time), text);
  }
  // 2026 is no leap year, so February 29 is refused, as are hour 24 and second 60. The rest break
  // the layout: a one-digit month, a small z, a missing Z, a numeric offset, a trailing space, a
  // sign in the year, and no text at all.
  for (const char* text :
       {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
        "2026-01-01T00:00:60Z", "2026-1-01T00:00:00Z", "2026-01-01T00:00:00z",
        "2026-01-01T00:00:00", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00+00:00",
        "2026-01-01T00:00:00Z ", "+026-01-01T00:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(updater::parseUtc(text), std::nullopt);
  }
}

TEST(ReleaseLine, IsALineWithoutCommaOpenedByTheTag) {
  // Being a release line depends on the tag alone, not on valid contents. "#brannix serial=x"
  // counts as one, so that the parser can refuse it instead of the line being passed over.
  for (const char* line : {"#brannix serial=1\n", "#brannix\tserial=1\r\n", "#brannix",
                           "#brannix\n", "#brannix serial=x"}) {
    EXPECT_TRUE(updater::isReleaseLine(line)) << line;
  }
  // The tag must stand at the very start, match in case and end at white space or the end of the
  // line. A comma anywhere makes it no release line, even after a good serial.
  for (const char* line : {"#brannixx serial=1\n", " #brannix serial=1", "# brannix serial=1",
                           "#brannix serial=1,x\n", "#Brannix serial=1", "a,b\n", ""}) {
    EXPECT_FALSE(updater::isReleaseLine(line)) << line;
  }
}

TEST(ReleaseLine, ReadsSerialAndExpiryAndIgnoresOtherKeys) {
  const auto expiry = *updater::parseUtc("2027-01-02T03:04:05Z");
  // Items may be parted by tabs or several spaces and come in either order. Leading zeros are
  // accepted, so 007 reads as 7, and 18446744073709551615 is the largest 64-bit serial. Unknown
  // keys such as channel, or note with nothing after it, are skipped.
  const struct {
    const char* line;
    std::uint64_t serial;
    std::optional<std::chrono::sys_seconds> expires;
  } cases[] = {
      {"#brannix serial=5\n", 5, std::nullopt},
      {"#brannix serial=20261215100903 expires=2027-01-02T03:04:05Z\r\n", 20261215100903, expiry},
      {"#brannix\texpires=2027-01-02T03:04:05Z  serial=007\t", 7, expiry},
      {"#brannix channel=beta serial=18446744073709551615 note=", 18446744073709551615u,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const updater::ReleaseInfo release = updater::parseReleaseLine(c.line);
    EXPECT_EQ(release.serial, c.serial);
    EXPECT_EQ(release.expires, c.expires);
  }
}

TEST(ReleaseLine, RefusesAMissingOrMalformedSerialAndBadItems) {
  // NoSerial is kept for a line with no serial item at all; "serial=" with nothing after it is
  // malformed. 18446744073709551616 is one more than 64 bits hold and must be refused, not wrapped
  // to 0. An item without "=" is malformed too, and so is a repeated key, even when both values
  // agree.
  const std::pair<const char*, ReleaseProblem> cases[] = {
      {"#brannix\n", ReleaseProblem::NoSerial},
      {"#brannix expires=2027-01-02T03:04:05Z\n", ReleaseProblem::NoSerial},
      {"#brannix serial=\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=abc\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=-1\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=+1\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=18446744073709551616\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 serial=2\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 latest\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 expires=tomorrow\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 expires=2027-01-02T03:04:05Z expires=2027-01-02T03:04:05Z\n",
       ReleaseProblem::MalformedReleaseLine},
  };
  for (const auto& [line, problem] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(refusal([&] { updater::parseReleaseLine(line); }), problem);
  }
}

TEST(ReleaseLine, WrittenAsItIsRead) {
  const updater::ReleaseInfo release{42, *updater::parseUtc("2027-01-02T03:04:05Z")};
  EXPECT_EQ(updater::formatReleaseLine(release),
            "#brannix serial=42 expires=2027-01-02T03:04:05Z\n");
  // Without an expiry the key is left out altogether rather than written empty, since the parser
  // has to be able to read the line back.
  EXPECT_EQ(updater::formatReleaseLine({9, std::nullopt}), "#brannix serial=9\n");
  const updater::ReleaseInfo again = updater::parseReleaseLine(updater::formatReleaseLine(release));
  EXPECT_EQ(again.serial, release.serial);
  EXPECT_EQ(again.expires, release.expires);
}

TEST(FileFields, ReadsSizeAndSha256AmongOtherFields) {
  const std::string hex = sha256Of("x");
  // The MD5 field is not looked at here, so the plain word md5 will do. Fields may come in any
  // order with white space around them. Keys match by case, so Size= and SHA256= count as unknown
  // and leave both results empty. The size 4611686018427387904 is exactly MAX_LISTED_SIZE and
  // still accepted.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const updater::FileFields fields = updater::parseFileFields(c.line);
    EXPECT_EQ(fields.size, c.size);
    EXPECT_EQ(fields.sha256, c.sha256);
  }
}

TEST(FileFields, RefusesMalformedAndRepeatedFields) {
  const std::string hex = sha256Of("x");
  std::string upper = hex;
  // This gives a different text only because the digest contains letters. Hexadecimal digits are
  // plain ASCII, so the char handed to toupper is never negative, which that function requires.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Here a known key with a bad value is refused, not ignored. The large size is one above
  // MAX_LISTED_SIZE; the digests are upper-case, one digit short (63), one digit long (65) and
  // empty. The vector owns the joined strings and lives until the loop ends, so each reference
  // stays valid.
  for (const std::string& line : std::vector<std::string>{
           "a,md5,size=\n", "a,md5,size=abc\n", "a,md5,size=-1\n", "a,md5,size=1.5\n",
           "a,md5,size=4611686018427387905\n", "a,md5,size=1,size=1\n", "a,md5,sha256=" + upper,
           "a,md5,sha256=" + hex.substr(1), "a,md5,sha256=" + hex + "0",
           "a,md5,sha256=" + hex + ",sha256=" + hex, "a,md5,sha256=\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(refusal([&] { updater::parseFileFields(line); }),
              ReleaseProblem::MalformedFileFields);
  }
}

TEST(FileFields, WrittenAsTheToolWritesThem) {
  const updater::FileDigests digests{3, md5Of("abc"), sha256Of("abc")};
  // The name holds a space and a slash, which must come through unchanged. The line ends in its
  // own newline, so lines can be joined without adding one.
  const std::string line = updater::formatFileLine("maps/a b.map", digests);
  EXPECT_EQ(line, "maps/a b.map," + md5Of("abc") + ",size=3,sha256=" + sha256Of("abc") + "\n");
  const updater::FileFields fields = updater::parseFileFields(line);
  EXPECT_EQ(fields.size, 3u);
  EXPECT_EQ(fields.sha256, sha256Of("abc"));
}

// A manifest with a release line and the given file lines.
std::string manifestOf(const std::string& releaseLine, const std::vector<std::string>& names) {
  // The caller supplies the newline, and may pass several release lines or an empty string to get
  // a manifest without one.
  std::string manifest = releaseLine;
  for (const std::string& name : names) {
    // Each file's content is taken to be its own name, so "a.pak" is listed with size 5 and the
    // digests of those five characters.
    manifest += updater::formatFileLine(name, {name.size(), md5Of(name), sha256Of(name)});
  }
  return manifest;
}

// One call of checkManifest and its expected outcome. The table fills the members by position, so
// their order matters.
struct ManifestCase {
  const char* label;
  std::string manifest;
  // None stands for a release that came without its signature.
  std::optional<std::string> signature;
  // The text of the manifest the launcher already has; with none there is no serial to compare
  // against.
  std::optional<std::string> stored;
  std::optional<ReleaseProblem> problem;  // none: taken
};

// Each case differs from a good release in one respect, so the expected problem can come from one
// check. Manifests with bad contents carry a valid signature, since otherwise they would be
// refused for that first.
TEST(CheckManifest, TakesOnlyASignedCurrentReleaseNoOlderThanTheStoredOne) {
  // The first two keys go into the accepted list; the third stays out of it and signs the WrongKey
  // case.
  const TestKey first, second, stranger;
  const std::vector<signing::PublicKey> keys =
      signing::parseKeyList(first.publicBase64() + "," + second.publicBase64());
  // Read once and passed to checkManifest, so the expiry cases do not depend on how long the test
  // runs.
  const auto now = std::chrono::system_clock::now();
  const std::string later = updater::formatUtc(std::chrono::floor<std::chrono::seconds>(now) + 1h);
  // Expiry times are written in whole seconds. Rounding down and taking one second off gives a
  // time that is surely before now.
  const std::string earlier =
      updater::formatUtc(std::chrono::floor<std::chrono::seconds>(now) - 1s);

  const std::string good = manifestOf("#brannix serial=7\n", {"a.pak", "maps/b.map"});
  std::string flipped = first.sign(MANIFEST, good);
  // Flips the top bit of one byte and keeps the length. The result still encodes to well-formed
  // Base64, so it must fail as WrongSignature and not as MalformedSignature.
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
  // This expiry is zero seconds since the epoch. It must count as a real time long past, not as a
  // missing expiry.
  const std::string in1970 = expiringAt("1970-01-01T00:00:00Z");
  const std::string noSerial = manifestOf("", {"a.pak"});
  const std::string twoLines = manifestOf("#brannix serial=7\n#brannix serial=8\n", {"a"});
  // The first file line is complete and only the second lacks its fields, so the check has to go
  // through the file lines beyond the first.
  const std::string bare = manifestOf("#brannix serial=7\n", {"a"}) + "b," + md5Of("b") + "\n";
  const std::string sizeOnly =
      manifestOf("#brannix serial=7\n", {"a"}) + "b," + md5Of("b") + ",size=1\n";
  const std::string badSize = manifestOf("#brannix serial=7\n", {}) + "b," + md5Of("b") +
                              ",size=x,sha256=" + sha256Of("b") + "\n";
  const std::string older = manifestOf("#brannix serial=6\n", {"a"});
  // A manifest with neither release line nor size and SHA-256. As the stored one it gives no
  // serial, so serial 6 is taken over it; as the offered one it is refused.
  const std::string unsignedEra = "a," + md5Of("a") + "\n";
  const std::string sig = first.signatureFile(MANIFEST, good);

  // Against a stored serial of 7, an offered 6 is a rollback while another 7 is taken, so the same
  // release can be checked again. The last column is empty for a release that is taken.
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
      {"EqualSerial", good, sig, good, std::nullopt},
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
    // Stays empty when checkManifest throws, because the assignment is then never reached.
    std::optional<updater::ReleaseInfo> release;
    EXPECT_EQ(refusal([&] {
                release = updater::checkManifest(c.manifest, c.signature, c.stored, keys, now);
              }),
              c.problem);
    // The second condition covers a case that should be taken but was refused: the comparison
    // above has already failed, and reading the empty release would be undefined.
    if (!c.problem && release) {
      EXPECT_EQ(release->serial, updater::findRelease(c.manifest)->serial);
    }
  }
}

// Compares whole messages, so a change of wording in the updater has to be made here as well.
TEST(CheckManifest, ReportsNameTheManifestAndTheReason) {
  const TestKey key;
  const std::vector<signing::PublicKey> keys = signing::parseKeyList(key.publicBase64());
  const auto now = std::chrono::system_clock::now();
  const std::string newer = manifestOf("#brannix serial=9\n", {"a"});
  const std::string older = manifestOf("#brannix serial=8\n", {"a"});
  const std::string bare = "#brannix serial=9\nmaps/b.map," + md5Of("b") + "\n";
  // Returns the text of the refusal, or "taken" when nothing is thrown, so an unexpected success
  // shows up as a readable mismatch.
  auto what = [&](const std::string& manifest, const std::optional<std::string>& signature,
                  const std::optional<std::string>& stored) {
    try {
      updater::checkManifest(manifest, signature, stored, keys, now);
    } catch (const ReleaseError& error) {
      return std::string(error.what());
    }
    return std::string("taken");
  };
  EXPECT_EQ(what(newer, std::nullopt, std::nullopt),
            "version.dat is refused: there is no signature version.dat.sig");
  // The offered manifest has serial 8 and the stored one 9. Both numbers must appear in the
  // message, in that order.
  EXPECT_EQ(what(older, key.signatureFile(MANIFEST, older), newer),
            "version.dat is refused: its serial 8 is lower than the serial 9 of the stored "
            "version.dat: it is an older release");
  EXPECT_EQ(what(bare, key.signatureFile(MANIFEST, bare), std::nullopt),
            "version.dat is refused: the line of \"maps/b.map\" has no size= and sha256=");

  const std::string hex = sha256Of("b");
  // The bad value is quoted in the message as it stood in the line. The padded " size=1 " still
  // counts as a repeat, because the white space is dropped before the key is compared.
  const std::pair<std::string, std::string> fieldCases[] = {
      {"size=x,sha256=" + hex, "the line of \"maps/b.map\" has a bad size \"x\""},
      {"size=1, size=1 ,sha256=" + hex, "the line of \"maps/b.map\" repeats size="},
      {"size=1,sha256=ABC", "the line of \"maps/b.map\" has a bad SHA-256 \"ABC\" (64 "
                            "lower-case hexadecimal digits wanted)"},
      {"sha256=" + hex + ",size=1,sha256=" + hex, "the line of \"maps/b.map\" repeats sha256="},
  };
  for (const auto& [fields, reason] : fieldCases) {
    SCOPED_TRACE(fields);
    // Each manifest is built and signed afresh, so it passes the signature check and is refused
    // for its fields.
    const std::string manifest = "#brannix serial=9\nmaps/b.map," + md5Of("b") + "," + fields + "\n";
    EXPECT_EQ(what(manifest, key.signatureFile(MANIFEST, manifest), std::nullopt),
              "version.dat is refused: " + reason);
  }
}

}  // namespace
