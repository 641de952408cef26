// The operator's release tools as programs: keys, signatures, their check, the manifest's release
// data, and the command-line rules every tool keeps. The openssl command is the outside
// reference for keys and signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signing/signing.h"
#include "tests/support/desktop.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "updater/manifest/release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;

// What one finished run left behind, copied into strings that outlive the child process. A status
// of -1 means that no exit status came in time; it equals none of the codes 0, 1 and 2 that the
// tests expect of a tool.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Tests name files relatively, both in their own calls and in the arguments of the children, which
// run() starts in `dir`. The test process and its children therefore have to share that working
// directory, or a key written by one would not be found by the other.
class ReleaseTools : public testsupport::InTempDir {
 protected:
  // Waits up to 60 seconds for the child and then gathers both streams. A run that does not end is
  // recorded with EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a
  // value; the caller goes on with status -1.
  Outcome run(const std::vector<std::string>& argv) {
    ChildProcess child(argv, dir);
    const std::optional<int> status = child.wait(60s);
    EXPECT_TRUE(status.has_value()) << argv[0] << " did not end";
    return {status.value_or(-1), child.out(), child.err()};
  }
  Outcome openssl(std::vector<std::string> args) {
    // env looks openssl up on the PATH, so the test does not fix where the command is installed.
    // `args` is taken by value because the two words are put in front of it.
    args.insert(args.begin(), {"/usr/bin/env", "openssl"});
    return run(args);
  }
  // A fresh key pair from the keygen tool; returns the public key it printed.
  std::string keygen(const std::string& keyFile) {
    const Outcome made = run({KEYGEN_TOOL, keyFile});
    EXPECT_EQ(made.status, 0) << made.err;
    // Cuts the newline off, so that the key can go straight into a --verify argument or
    // signing::parseKeyList. If the tool printed nothing, find gives npos and the result is an
    // empty string.
    return made.out.substr(0, made.out.find('\n'));
  }
};

TEST_F(ReleaseTools, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndPrintsThePublicKey) {
  // The child inherits this mask, so the mode found below is the one the tool itself asks for.
  // Under a mask of 077 a file created with 0666 would also end up as 0600, and the test would
  // pass for the wrong reason.
  const mode_t previous = umask(0);  // the mode must not depend on the operator's umask
  const Outcome made = run({KEYGEN_TOOL, "release.pem"});
  // Restored before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the mask at 0 for the tests that follow in this process.
  umask(previous);
  ASSERT_EQ(made.status, 0) << made.err;
  // An Ed25519 public key has 32 bytes. Base64 turns ten groups of three into 40 characters and
  // the last two bytes into 4 more, padding included: 44, and the newline makes 45.
  ASSERT_EQ(made.out.size(), 45u) << made.out;
  EXPECT_EQ(made.out.back(), '\n');
  const std::string printed = made.out.substr(0, 44);
  EXPECT_EQ(fs::status("release.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // OpenSSL reads the key, and its public half is the printed one.
  ASSERT_EQ(openssl({"pkey", "-in", "release.pem", "-pubout", "-outform", "DER", "-out", "pub.der"})
                .status,
            0);
  const std::string der = readFile("pub.der");
  // Guards the subtraction below: with fewer than 32 bytes, the unsigned der.size() - 32 would
  // wrap around and substr would throw. The DER form of an Ed25519 public key ends with the raw 32
  // bytes, so its tail is compared with the printed key.
  ASSERT_GE(der.size(), 32u);
  EXPECT_EQ(testsupport::base64Of(der.substr(der.size() - 32)), printed);

  // With --public the tool derives the key from the existing file, and has to print exactly the
  // line it printed when it made the pair.
  const Outcome again = run({KEYGEN_TOOL, "--public", "release.pem"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, made.out);
}

TEST_F(ReleaseTools, KeygenNeverOverwritesAKeyFile) {
  const std::string key = keygen("release.pem");
  const std::string pem = readFile("release.pem");
  const Outcome second = run({KEYGEN_TOOL, "release.pem"});
  EXPECT_EQ(second.status, 1);
  // No public key may appear on standard output when none was stored: a script that captures the
  // output would otherwise publish a key whose private half does not exist.
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("release.pem"), std::string::npos) << second.err;
  EXPECT_EQ(readFile("release.pem"), pem);

  // The link dangles, so a check that follows links, as fs::exists does, reports link.pem as
  // absent. Creating the file through the link would then put the private key at elsewhere.pem,
  // which the last check rules out.
  fs::create_symlink("elsewhere.pem", "link.pem");
  EXPECT_EQ(run({KEYGEN_TOOL, "link.pem"}).status, 1);
  EXPECT_FALSE(fs::exists("elsewhere.pem"));
}

// The signed message is "brannix signed file: NAME\n" and the file's bytes, NAME the file's base
// name: OpenSSL verifies the tool's signatures over exactly that, and the tool takes OpenSSL's.
TEST_F(ReleaseTools, SignWritesOneLineSignaturesThatOpenSslVerifies) {
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", "key.pem"}).status, 0);
  ASSERT_EQ(openssl({"pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"}).status, 0);
  fs::create_directory("release");
  writeFile("release/version.dat", "#brannix serial=1\r\na,b\r\n");
  // The carriage returns above and the NUL here show that the signature covers the raw bytes, with
  // no line-end conversion and no stop at a NUL. The length 33 counts the 31 visible characters,
  // the newline and the NUL; without it the string would end before the NUL.
  writeFile("servers.dat", std::string("0,Corvin Hollow,127.0.0.1,0,0,1\n\0", 33));

  const Outcome signed_ = run({SIGN_TOOL, "key.pem", "release/version.dat", "servers.dat"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  for (const std::string file : {"release/version.dat", "servers.dat"}) {
    SCOPED_TRACE(file);
    const std::string text = readFile(file + ".sig");
    // A signature has 64 bytes: 21 groups of three give 84 Base64 characters and the last byte
    // gives 4 more, so 88 and a newline.
    ASSERT_EQ(text.size(), 89u) << text;
    EXPECT_EQ(text.find('\n'), 88u);
    const std::optional<std::string> raw = signing::decodeBase64(text.substr(0, 88));
    ASSERT_TRUE(raw);
    writeFile("sig.bin", *raw);
    // The directory is no part of the signed name: release/version.dat is signed as version.dat,
    // so a file may move between folders with its signature but may not be renamed.
    const std::string name = fs::path(file).filename().string();
    // Only the first message may verify. Each other one departs from it in a single respect (no
    // frame, one byte more, another name), so that a signature which failed to cover that part
    // would show up under its label.
    const std::map<std::string, std::string> messages = {
        {"framed", "brannix signed file: " + name + "\n" + readFile(file)},
        {"bytes alone", readFile(file)},
        {"tampered", "brannix signed file: " + name + "\n" + readFile(file) + " "},
        {"other name", "brannix signed file: other.dat\n" + readFile(file)}};
    for (const auto& [label, message] : messages) {
      writeFile("message", message);
      // -rawin hands OpenSSL the message itself instead of a digest, as Ed25519 signing works on
      // the whole message. The comparison demands success for "framed" and failure for every other
      // label.
      EXPECT_EQ(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin", "-in",
                         "message", "-sigfile", "sig.bin"})
                        .status == 0,
                label == "framed")
          << label;
    }
  }
}

TEST_F(ReleaseTools, VerifyTakesASignatureMadeByOpenSslOverTheSameBytes) {
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", "key.pem"}).status, 0);
  const Outcome key = run({KEYGEN_TOOL, "--public", "key.pem"});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string publicKey = key.out.substr(0, key.out.find('\n'));
  const std::string manifest =
      "#brannix serial=4\na," + testsupport::md5Of("x") + ",size=1,sha256=" + sha256Of("x") + "\n";
  writeFile("version.dat", manifest);
  writeFile("servers.dat", "0,Corvin Hollow,127.0.0.1,0,0,1\n");
  for (const std::string file : {"version.dat", "servers.dat"}) {
    writeFile("message", "brannix signed file: " + file + "\n" + readFile(file));
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-inkey", "key.pem", "-rawin", "-in", "message", "-out",
                       "sig.bin"})
                  .status,
              0);
    writeFile(file + ".sig", testsupport::base64Of(readFile("sig.bin")) + "\n");
  }
  const Outcome checked = run({SIGN_TOOL, "--verify", publicKey, "version.dat", "servers.dat"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // A file named version.dat is also checked as a manifest, so its line reports the serial and the
  // expiry. The server list has no release data, and its line tells instead which key of the list
  // matched, counted from 1.
  EXPECT_EQ(checked.out,
            "version.dat: good signature; release serial 4, no expiry\n"
            "servers.dat: good signature (release key 1)\n");
  // The updater's own check is given the same manifest, signature and key, so that the command and
  // the library are seen to agree on a signature that neither of them made.
  EXPECT_EQ(
      updater::checkManifest(manifest, readFile("version.dat.sig"), std::nullopt,
                             signing::parseKeyList(publicKey), std::chrono::system_clock::now())
          .serial,
      4u);
}

// A signed manifest and its signature published as the server list, and the reverse.
TEST_F(ReleaseTools, VerifyRefusesASignatureOfAnotherFile) {
  const std::string key = keygen("key.pem");
  const std::string manifest = "#brannix serial=4\n";
  fs::create_directories("signed");
  fs::create_directories("served");
  writeFile("signed/version.dat", manifest);
  writeFile("signed/servers.dat", "0,Corvin Hollow,127.0.0.1,0,0,1\n");
  ASSERT_EQ(run({SIGN_TOOL, "key.pem", "signed/version.dat", "signed/servers.dat"}).status, 0);
  for (const auto& [from, to] :
       {std::pair("version.dat", "servers.dat"), std::pair("servers.dat", "version.dat")}) {
    SCOPED_TRACE(std::string(from) + " as " + to);
    fs::copy_file(fs::path("signed") / from, fs::path("served") / to,
                  fs::copy_options::overwrite_existing);
    // The signature travels with its file, so the bytes, the key and the signature still belong
    // together. The file name is the only thing that changed.
    fs::copy_file(fs::path("signed") / (std::string(from) + ".sig"),
                  fs::path("served") / (std::string(to) + ".sig"),
                  fs::copy_options::overwrite_existing);
    const Outcome checked = run({SIGN_TOOL, "--verify", key, "served/" + std::string(to)});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("BAD"), std::string::npos) << checked.out;
    // The reason matters as much as the status: a server list served as version.dat could also be
    // refused for not being a manifest, which would not show that the name is bound by the
    // signature.
    EXPECT_NE(checked.out.find("not one of a release key"), std::string::npos) << checked.out;
  }
}

TEST_F(ReleaseTools, SignRefusesAKeyThatIsNoEd25519Key) {
  // A P-256 key is a well-formed private key that OpenSSL can load, so the refusal has to come
  // from the type of the key and not from a file that cannot be read.
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     "ec.pem"})
                .status,
            0);
  writeFile("file", "x");
  const Outcome signed_ = run({SIGN_TOOL, "ec.pem", "file"});
  EXPECT_EQ(signed_.status, 1);
  EXPECT_FALSE(fs::exists("file.sig"));
  EXPECT_NE(signed_.err.find("Ed25519"), std::string::npos) << signed_.err;
}

TEST_F(ReleaseTools, VerifyTellsGoodSignaturesFromEveryOtherKind) {
  const std::string used = keygen("used.pem");
  const std::string other = keygen("other.pem");
  writeFile("good", "good bytes");
  writeFile("tampered", "original bytes");
  writeFile("unsigned", "no signature");
  writeFile("foreign", "signed by another key");
  ASSERT_EQ(run({SIGN_TOOL, "used.pem", "good", "tampered"}).status, 0);
  ASSERT_EQ(run({SIGN_TOOL, "other.pem", "foreign"}).status, 0);
  // Rewritten after signing, so tampered.sig is a genuine signature of the earlier bytes. Moving
  // this line above the signing would make the file verify.
  writeFile("tampered", "original bytes!");

  // The key that signed stands second on purpose: the expected "release key 2" shows that the
  // whole list is tried and that the number is the position in it.
  const Outcome both = run({SIGN_TOOL, "--verify", other + "," + used, "good"});
  EXPECT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_EQ(both.out, "good: good signature (release key 2)\n");

  const struct {
    const char* file;
    const char* reason;
  } bad[] = {{"tampered", "not one of a release key"},
             {"unsigned", "no signature"},
             {"foreign", "not one of a release key"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.file);
    // The good file goes first in each run. One bad file makes the whole run end with 1, yet the
    // good one still gets its own line, so an operator sees the result of both.
    const Outcome checked = run({SIGN_TOOL, "--verify", used, "good", c.file});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("good: good signature"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(std::string(c.file) + ": BAD: "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(c.reason), std::string::npos) << checked.out;
  }
}

TEST_F(ReleaseTools, VerifyChecksAManifestAsTheLauncherDoes) {
  const std::string key = keygen("key.pem");
  fs::create_directory("bare");
  // The line for "a" has only the MD5 field. The signature over this manifest is valid, so the
  // refusal below comes from the check of its contents, which also asks for size and sha256.
  writeFile("bare/version.dat", "#brannix serial=3\na," + testsupport::md5Of("a") + "\n");
  ASSERT_EQ(run({SIGN_TOOL, "key.pem", "bare/version.dat"}).status, 0);

  const Outcome checked = run({SIGN_TOOL, "--verify", key, "bare/version.dat"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("has no size= and sha256="), std::string::npos) << checked.out;
}

TEST_F(ReleaseTools, VerifyRefusesKeysOfSmallOrderAndNonCanonicalEncodings) {
  const std::string good = keygen("key.pem");
  writeFile("servers.dat", "0,Corvin Hollow,127.0.0.1,0,0,1\n");
  ASSERT_EQ(run({SIGN_TOOL, "key.pem", "servers.dat"}).status, 0);
  for (const testsupport::RefusedKey& refused : testsupport::refusedKeys()) {
    SCOPED_TRACE(refused.label);
    // Each refused key fails for one of two reasons, and the message has to name the right one.
    const std::string why = refused.smallOrder ? "small order" : "no canonical point encoding";
    // The first key did sign servers.dat, so the file would verify if the bad key were merely
    // passed over. Instead one refused key stops the command with status 2 before it reports on
    // any file.
    const Outcome checked =
        run({SIGN_TOOL, "--verify", good + "," + refused.base64, "servers.dat"});
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.out, "");
    EXPECT_NE(checked.err.find("release key 2: \"" + refused.base64 + "\""), std::string::npos)
        << checked.err;
    EXPECT_NE(checked.err.find(why), std::string::npos) << checked.err;
  }
}

// Expiry times are compared in seconds: years past 2262 do not overflow the clock.
TEST_F(ReleaseTools, VerifyTakesExpiriesFarAheadAndRefusesPastOnes) {
  const std::string key = keygen("key.pem");
  // A signed 64-bit count of nanoseconds since 1970 runs out at 23:47:16 UTC on 2262-04-11, so the
  // first row is the first midnight beyond it. The last row makes sure that an expiry in the past
  // is still refused.
  const struct {
    const char* expires;
    bool good;
  } cases[] = {{"2262-04-12T00:00:00Z", true},
               {"2300-01-01T00:00:00Z", true},
               {"9999-12-31T23:59:59Z", true},
               {"2001-01-01T00:00:00Z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    writeFile("version.dat", "#brannix serial=2 expires=" + std::string(c.expires) + "\n");
    // Signing succeeds for the expired row too: expiry is judged only on verification. Each round
    // also replaces the version.dat.sig of the round before, which the signing tool allows, unlike
    // the key tool with its key files.
    ASSERT_EQ(run({SIGN_TOOL, "key.pem", "version.dat"}).status, 0);
    const Outcome checked = run({SIGN_TOOL, "--verify", key, "version.dat"});
    EXPECT_EQ(checked.status, c.good ? 0 : 1) << checked.out;
    EXPECT_EQ(checked.out, c.good ? "version.dat: good signature; release serial 2, expires " +
                                        std::string(c.expires) + "\n"
                                  : "version.dat: BAD: version.dat is refused: it expired at " +
                                        std::string(c.expires) + "\n");
  }

  // The manifest tool's longest expiry.
  fs::create_directory("release");
  writeFile("release/a", "a");
  const Outcome manifest = run({MANIFEST_TOOL, "--expires", "36600", "release"});
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  writeFile("release/version.dat", manifest.out);
  ASSERT_EQ(run({SIGN_TOOL, "key.pem", "release/version.dat"}).status, 0);
  const Outcome checked = run({SIGN_TOOL, "--verify", key, "release/version.dat"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  const std::optional<updater::ReleaseInfo> release = updater::findRelease(manifest.out);
  ASSERT_TRUE(release && release->expires);
  // The tool counted its 36600 days from an earlier moment than the one read here, so a bound of
  // exactly 36600 could fail by some seconds. One day less leaves ample room.
  EXPECT_GE(*release->expires,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                std::chrono::days(36'599));
}

// A release directory with files of known content.
const std::map<std::string, std::string> RELEASE_FILES = {
    {"talvori.bin", "client"},
    {"maps/north/ice.map", std::string(20'000, 'i')},
    {" read me.txt", "a name with a leading blank"},
    {"Brannix.exe", ""},
};

// Writes RELEASE_FILES under release/ in the current directory. Creating each file's parent also
// creates release itself and maps/north, so nothing has to exist beforehand; a folder that is
// already there is left as it is.
void writeRelease() {
  for (const auto& [name, bytes] : RELEASE_FILES) {
    const fs::path path = fs::path("release") / name;
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
  }
}

TEST_F(ReleaseTools, ManifestToolAndSigningMakeAReleaseTheLauncherTakes) {
  writeRelease();
  const std::string key = keygen("key.pem");
  // The tool reads the clock somewhere between these two readings, so its expiry must lie between
  // them plus two days. Both are cut to whole seconds as the written expiry is: a tool started at
  // 10.9 s may date from 10 s, which an uncut lower bound would reject.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Outcome manifest = run({MANIFEST_TOOL, "--serial", "5", "--expires", "2", "release"});
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  // The manifest is written into the release only after the tool has ended, and signed after that.
  // The file holds exactly manifest.out, so the signature read back below can be checked against
  // the string in memory.
  writeFile("release/version.dat", manifest.out);
  ASSERT_EQ(run({SIGN_TOOL, "key.pem", "release/version.dat"}).status, 0);

  const updater::ReleaseInfo release =
      updater::checkManifest(manifest.out, readFile("release/version.dat.sig"), std::nullopt,
                             signing::parseKeyList(key), std::chrono::system_clock::now());
  EXPECT_EQ(release.serial, 5u);
  ASSERT_TRUE(release.expires);
  EXPECT_GE(*release.expires, before + std::chrono::days(2));
  EXPECT_LE(*release.expires, after + std::chrono::days(2));

  const Outcome checked = run({SIGN_TOOL, "--verify", key, "release/version.dat"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find("release serial 5"), std::string::npos) << checked.out;
}

TEST_F(ReleaseTools, ManifestSerialIsTheUtcTimeByDefault) {
  writeRelease();
  // Keeps the digits of the UTC text: 2026-12-01T09:30:00Z becomes 20261201093000. The fields run
  // from year to second at a fixed width, so comparing two such numbers compares their times, and
  // the serial can be held between two readings of the clock.
  auto digits = [](std::chrono::system_clock::time_point time) {
    std::string text;
    for (const char c : updater::formatUtc(std::chrono::floor<std::chrono::seconds>(time))) {
      if (c >= '0' && c <= '9') text += c;
    }
    return std::stoull(text);
  };
  const std::uint64_t before = digits(std::chrono::system_clock::now());
  const Outcome manifest = run({MANIFEST_TOOL, "release"});
  const std::uint64_t after = digits(std::chrono::system_clock::now());
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  const std::optional<updater::ReleaseInfo> release = updater::findRelease(manifest.out);
  ASSERT_TRUE(release);
  EXPECT_GE(release->serial, before);
  EXPECT_LE(release->serial, after);
}

// The manifest expires in 30 days unless --expires says otherwise; a release that launchers with
// mirrors refuse (no expiry, or one more than 60 days ahead) is warned about, and still written.
TEST_F(ReleaseTools, ManifestExpiresInAMonthByDefaultAndWarnsWhereMirroredLaunchersRefuse) {
  writeRelease();
  // The rows for 60 and 61 stand on either side of the limit: 60 days is the last value without a
  // warning, 61 the first with one.
  const struct {
    std::vector<std::string> expires;  // the option and its value, if any
    std::optional<int> days;           // the expiry written, in days from now; none: no expiry
    const char* warning;               // on standard error, if any
  } cases[] = {
      {{}, 30, nullptr},
      {{"--expires", "60"}, 60, nullptr},
      {{"--expires", "61"}, 61, "more than 60 days ahead"},
      {{"--expires", "never"}, std::nullopt, "it has no expiry"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{MANIFEST_TOOL};
    // The first row adds no option at all, which is how the default of 30 days is reached.
    argv.insert(argv.end(), c.expires.begin(), c.expires.end());
    argv.push_back("release");
    SCOPED_TRACE(testing::PrintToString(argv));
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const Outcome manifest = run(argv);
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_EQ(manifest.status, 0) << manifest.err;
    const std::optional<updater::ReleaseInfo> release = updater::findRelease(manifest.out);
    ASSERT_TRUE(release);
    // Has to be an ASSERT: the block below dereferences release->expires whenever the row names a
    // number of days.
    ASSERT_EQ(release->expires.has_value(), c.days.has_value());
    if (c.days) {
      EXPECT_GE(*release->expires, before + std::chrono::days(*c.days));
      EXPECT_LE(*release->expires, after + std::chrono::days(*c.days));
    }
    if (c.warning) {
      // rfind with position 0 can match only at the start, so the warning must be the first thing
      // on standard error. The reason that follows it is looked for separately.
      EXPECT_EQ(manifest.err.rfind("brannix-manifest: warning: launchers that have mirrors will "
                                   "refuse this release: ",
                                   0),
                0u)
          << manifest.err;
      EXPECT_NE(manifest.err.find(c.warning), std::string::npos) << manifest.err;
    } else {
      EXPECT_EQ(manifest.err, "");
    }
  }
}

// A serial that would hold every later release back is warned about by both tools, and still
// written and verified; the tools' own form draws no warning.
TEST_F(ReleaseTools, SerialsOutOfTheTimeFormOrFarAheadAreWarnedAbout) {
  writeRelease();
  const std::string key = keygen("key.pem");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string nextWeek;
  for (const char c : updater::formatUtc(now + std::chrono::days(7))) {
    if (c >= '0' && c <= '9') nextWeek += c;
  }
  // The first row is in the time form and only a week ahead, so being in the future is not enough
  // for a warning. The second is the largest 64-bit number, 20 digits instead of 14; 42 is too
  // short; the last is a valid time, but thousands of years away.
  const struct {
    std::string serial;
    const char* said;  // nullptr: no warning
  } cases[] = {
      {nextWeek, nullptr},
      {"18446744073709551615", "is not a UTC time as YYYYMMDDHHMMSS"},
      {"42", "is not a UTC time as YYYYMMDDHHMMSS"},
      {"99991231235959", "lies more than a year past the current time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const Outcome manifest = run({MANIFEST_TOOL, "--serial", c.serial, "release"});
    ASSERT_EQ(manifest.status, 0) << manifest.err;
    // The serial has to be written just as it was given, even at the 64-bit limit, and the default
    // expiry still follows it.
    EXPECT_TRUE(manifest.out.starts_with("#brannix serial=" + c.serial + " expires="))
        << manifest.out;
    writeFile("release/version.dat", manifest.out);
    ASSERT_EQ(run({SIGN_TOOL, "key.pem", "release/version.dat"}).status, 0);
    const Outcome checked = run({SIGN_TOOL, "--verify", key, "release/version.dat"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("release serial " + c.serial), std::string::npos) << checked.out;
    if (c.said == nullptr) {
      EXPECT_EQ(manifest.err, "");
      EXPECT_EQ(checked.err, "");
    } else {
      const std::string warning = "warning: serial " + c.serial + " " + c.said;
      EXPECT_EQ(manifest.err.rfind("brannix-manifest: " + warning, 0), 0u) << manifest.err;
      // The signing tool can check several files in one run, so its warning also names the file,
      // as given on the command line. The manifest tool's warning has no such part.
      EXPECT_EQ(
          checked.err.rfind(
              "brannix-sign: warning: release/version.dat: serial " + c.serial + " " + c.said, 0),
          0u)
          << checked.err;
    }
  }
}

// One command line, with the tool's path as argv[0]; the usage line is expected to begin with the
// file name of that path.
struct UsageCase {
  std::vector<std::string> argv;
  int status;  // 0: the usage on standard output; 2: on standard error
};

TEST_F(ReleaseTools, HelpAndUsageErrors) {
  // The folder, the file and the key are real, so that a row fails for its own fault and not for a
  // missing path: `--verify` with a valid key, for one, can only be wrong for want of a file to
  // check.
  fs::create_directory("release");
  writeFile("file", "x");
  writeFile("not-a-key.pem", "x");
  const std::string key = testsupport::TestKey().publicBase64();
  // In the rows with status 0, --help wins wherever it stands, even after a release folder or in
  // the place of the --verify key. The others cover missing, surplus, unknown and malformed
  // arguments, such as an expiry of 0 or 2.5 days.
  const UsageCase cases[] = {
      {{MANIFEST_TOOL, "--help"}, 0},
      {{MANIFEST_TOOL, "release", "--help"}, 0},
      {{KEYGEN_TOOL, "--help"}, 0},
      {{SIGN_TOOL, "--help"}, 0},
      {{SIGN_TOOL, "--verify", "--help"}, 0},
      {{MANIFEST_TOOL}, 2},
      {{MANIFEST_TOOL, "--serial"}, 2},
      {{MANIFEST_TOOL, "--serial", "x", "release"}, 2},
      {{MANIFEST_TOOL, "--serial", "-1", "release"}, 2},
      {{MANIFEST_TOOL, "--expires", "0", "release"}, 2},
      {{MANIFEST_TOOL, "--expires", "2.5", "release"}, 2},
      {{MANIFEST_TOOL, "--bogus", "release"}, 2},
      {{MANIFEST_TOOL, "release", "release"}, 2},
      {{MANIFEST_TOOL, "file"}, 2},
      {{KEYGEN_TOOL}, 2},
      {{KEYGEN_TOOL, "a.pem", "b.pem"}, 2},
      {{KEYGEN_TOOL, "--public"}, 2},
      {{KEYGEN_TOOL, "--bogus"}, 2},
      {{SIGN_TOOL}, 2},
      {{SIGN_TOOL, "not-a-key.pem"}, 2},
      {{SIGN_TOOL, "--verify"}, 2},
      {{SIGN_TOOL, "--verify", key}, 2},
      {{SIGN_TOOL, "--verify", "not-a-key", "file"}, 2},
      {{SIGN_TOOL, "--verify", " ", "file"}, 2},
      {{SIGN_TOOL, "--bogus", "not-a-key.pem", "file"}, 2},
  };
  for (const UsageCase& c : cases) {
    std::string label;
    // Only the last part of each argument goes into the label, which keeps build paths out of the
    // failure messages.
    for (const std::string& arg : c.argv) label += fs::path(arg).filename().string() + " ";
    SCOPED_TRACE(label);
    const Outcome result = run(c.argv);
    const std::string usage = "usage: " + fs::path(c.argv[0]).filename().string() + " ";
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(result.out.starts_with(usage)) << result.out;
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.out, "");
      // Searched for anywhere in the text, not just at its start, so a message about the
      // particular error may come before the usage.
      EXPECT_NE(result.err.find(usage), std::string::npos) << result.err;
    }
  }
  // Some refused rows name a file to sign or a key file to make; a usage error must be found
  // before anything is written.
  EXPECT_FALSE(fs::exists("file.sig"));
  EXPECT_FALSE(fs::exists("a.pem"));
}

}  // namespace
