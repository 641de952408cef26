// Patches: their manifest fields, rebuilding a file from a patch, and the pass that uses them
// and falls back to the whole file.
#include "updater/pass/patch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/reading.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/update_pass.h"

namespace {

namespace fs = std::filesystem;
using testsupport::md5Of;
using testsupport::noise;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::filesHere;
using updatertest::PassShape;
using updatertest::passSteps;
using updatertest::patchOf;
using updatertest::Served;

// A test name made of a case's label: its words run together, each with a capital.
std::string caseName(const char* label) {
  std::string name;
  // True while the next letter or digit starts a word. Other characters are dropped and only set
  // it again, so "a byte changed" becomes "AByteChanged", a form GoogleTest accepts as the name of
  // a parameter. Labels that differ only in punctuation or in the first letter's case would
  // collide.
  bool upper = true;
  for (const char* c = label; *c != '\0'; ++c) {
    // A char may be negative, and isalnum() and toupper() are defined only for unsigned char
    // values and EOF, hence the casts.
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// Made-up values with the length and alphabet of real digests; findPatch() looks at their form and
// compares them, so no content has to stand behind them.
const std::string MD5_A(32, 'a');
const std::string MD5_B(32, 'b');
const std::string SHA_C(64, 'c');

struct FieldCase {
  const char* label;
  std::string line;
  std::string from;
  // An empty value means that findPatch() must find nothing, whether no field fits or the one that
  // would is malformed.
  std::optional<std::uint64_t> size;  // of the field found; none when none is
};

std::vector<FieldCase> fieldCases() {
  // MD5_B stands in the place of the new content's digest. It must not be MD5_A, the value most
  // cases look up.
  const std::string head = "pack.bin," + MD5_B + ",size=9,sha256=" + SHA_C;
  // With several fields the wanted one comes second, so taking the first would give 5 instead of
  // 6. A patch field in the second place, where the MD5 belongs, does not count as one. The
  // malformed fields are searched for by the digest they carry, so that only their form can be the
  // reason for finding nothing.
  return {
      {"one field", head + ",patch=" + MD5_A + ":17:" + SHA_C + "\n", MD5_A, 17},
      {"the one of the local content among several",
       head + ",patch=" + MD5_B + ":5:" + SHA_C + ",patch=" + MD5_A + ":6:" + SHA_C + "\n", MD5_A,
       6},
      {"white space around a field", head + ", patch=" + MD5_A + ":17:" + SHA_C + " \r\n", MD5_A,
       17},
      {"before the other fields", "pack.bin," + MD5_B + ",patch=" + MD5_A + ":3:" + SHA_C, MD5_A,
       3},
      {"none for the local content", head + ",patch=" + MD5_B + ":17:" + SHA_C, MD5_A, {}},
      {"upper-case digest",
       head + ",patch=" + std::string(32, 'A') + ":17:" + SHA_C,
       std::string(32, 'A'),
       {}},
      {"short digest", head + ",patch=" + MD5_A.substr(1) + ":17:" + SHA_C, MD5_A.substr(1), {}},
      {"size zero", head + ",patch=" + MD5_A + ":0:" + SHA_C, MD5_A, {}},
      {"size past 2 GiB", head + ",patch=" + MD5_A + ":2147483648:" + SHA_C, MD5_A, {}},
      {"size not a number", head + ",patch=" + MD5_A + ":-1:" + SHA_C, MD5_A, {}},
      {"short SHA-256", head + ",patch=" + MD5_A + ":17:" + SHA_C.substr(1), MD5_A, {}},
      {"a part missing", head + ",patch=" + MD5_A + ":17", MD5_A, {}},
      {"a part too many", head + ",patch=" + MD5_A + ":17:" + SHA_C + ":1", MD5_A, {}},
      {"the MD5 field itself", "pack.bin,patch=" + MD5_A + ":17:" + SHA_C, MD5_A, {}},
      {"another key", head + ",patches=" + MD5_A + ":17:" + SHA_C, MD5_A, {}},
  };
}

class PatchFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(PatchFields, AreFoundByTheLocalContentAndMalformedOnesIgnored) {
  const FieldCase& c = GetParam();
  const std::optional<updater::PatchField> found = updater::findPatch(c.line, c.from);
  ASSERT_EQ(found.has_value(), c.size.has_value());
  // Refused lines end here: the assertion above has already settled that nothing was expected.
  if (found) {
    EXPECT_EQ(found->size, *c.size);
    EXPECT_EQ(found->from, c.from);
    EXPECT_EQ(found->sha256, SHA_C);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PatchFields, ::testing::ValuesIn(fieldCases()),
                         [](const auto& info) { return caseName(info.param.label); });

// `bytes` with `size` bytes of new noise at `at`.
std::string changed(std::string bytes, std::size_t at, std::size_t size, unsigned seed) {
  // Replaces in place without changing the length; `at` past the end of `bytes` would throw.
  bytes.replace(at, size, noise(size, seed));
  return bytes;
}

// NEW keeps the length of OLD, so a test that needs a file stale by its size has to make its own
// content. The seeds differ so that each replaced stretch gets other noise than the one below it.
const std::string OLD = noise(600 * 1024, 1);
const std::string NEW = changed(changed(OLD, 1000, 3000, 2), 400 * 1024, 5000, 3);

class ApplyPatch : public testsupport::InTempDir {
 protected:
  // Applies `patch` to the file "old" holding `old`, for `size` bytes; what it made is in "new"
  // when it made something.
  updater::PatchResult<updater::Rebuilt> apply(const std::string& old, const std::string& patch,
                                               std::uint64_t size,
                                               const std::stop_token& stop = {}) {
    // The old content goes through a real file because applyPatch() reads it from a mapping. An
    // empty `old` therefore also tests the mapping of an empty file.
    writeFile("old", old);
    writeFile("patch", patch);
    std::optional<platform::FileReader> oldReader = platform::FileReader::open("old");
    std::optional<platform::FileReader> patchReader = platform::FileReader::open("patch");
    const platform::MappedFile oldBytes(*oldReader);
    platform::WholeFile out("new");
    updater::PatchResult<updater::Rebuilt> rebuilt =
        updater::applyPatch(oldBytes, *patchReader, size, true, out, stop);
    // The commit depends on the result, so the presence of "new" tells the tests whether anything
    // was made.
    if (rebuilt) out.commit();
    return rebuilt;
  }
};

TEST_F(ApplyPatch, MakesTheNewContentAndItsDigests) {
  const std::string patch = patchOf(OLD, NEW);
  // The two changed ranges have 8000 bytes together. A patch that carried NEW whole, 614400 bytes
  // of noise, would be far past this bound, so staying below it shows that OLD was used.
  EXPECT_LT(patch.size(), 20'000U);
  const updater::PatchResult<updater::Rebuilt> rebuilt = apply(OLD, patch, NEW.size());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->md5, md5Of(NEW));
  EXPECT_EQ(rebuilt->sha256, sha256Of(NEW));
  EXPECT_TRUE(readFile("new") == NEW);
  // Rebuilding reads the old file through a mapping and must not write to it.
  EXPECT_TRUE(readFile("old") == OLD);
}

// The stop is looked at as the file is rebuilt: nothing is made once it is requested.
TEST_F(ApplyPatch, MakesNothingOnceStopped) {
  std::stop_source stop;
  // The token is stopped before the work starts, so even a patch applied very quickly can't finish
  // first.
  stop.request_stop();
  const updater::PatchResult<updater::Rebuilt> rebuilt =
      apply(OLD, patchOf(OLD, NEW), NEW.size(), stop.get_token());
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.fault(), updater::PatchFault::Stopped);
  EXPECT_FALSE(fs::exists("new"));
  // The unfinished output must be gone as well, not just absent under its final name.
  EXPECT_TRUE(testsupport::temporariesIn(".").empty());
}

TEST_F(ApplyPatch, OfEmptyContentAndToEmptyContent) {
  // Going from empty to NEW leaves nothing to copy from; going from OLD to empty asks for size 0,
  // which must not be taken for a missing size or a failure.
  for (const auto& [old, now] : {std::pair{std::string(), NEW}, std::pair{OLD, std::string()}}) {
    const updater::PatchResult<updater::Rebuilt> rebuilt =
        apply(old, patchOf(old, now), now.size());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->md5, md5Of(now));
    EXPECT_TRUE(readFile("new") == now);
  }
}

// What is applied and what it is applied to vary separately: `patch` spoils the good patch, `old`
// the local content.
struct BadPatchCase {
  const char* label;
  std::string old;  // the local content it is applied to
  // What is applied, made of the patch from OLD to NEW.
  std::function<std::string(const std::string& good)> patch;
  std::uint64_t size;
  updater::PatchFault fault = updater::PatchFault::Unfit;
};

std::string flipMiddle(std::string bytes) {
  // 0x40 flips one bit, so the byte can't stay what it was. The middle lies past the header of any
  // patch of useful length. Needs at least one byte.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  return bytes;
}

std::vector<BadPatchCase> badPatchCases() {
  using Good = const std::string&;
  // A patch must be exactly one whole frame: a byte or a second frame after it is refused even
  // though the first alone would make NEW. The changed local content differs at bytes 204800 to
  // 204899, which NEW keeps from OLD, so the patch would copy the wrong bytes. The shorter content
  // lacks just the last byte.
  return {
      {"a byte changed", OLD, flipMiddle, NEW.size()},
      {"cut short", OLD, [](Good good) { return good.substr(0, good.size() / 2); }, NEW.size()},
      {"only its header", OLD, [](Good good) { return good.substr(0, 12); }, NEW.size()},
      {"empty", OLD, [](Good) { return std::string(); }, NEW.size()},
      {"a byte after the frame", OLD, [](Good good) { return good + "x"; }, NEW.size()},
      {"a second frame after it", OLD, [](Good good) { return good + good; }, NEW.size()},
      {"for another size", OLD, [](Good good) { return good; }, NEW.size() + 1},
      {"applied to other content", changed(OLD, 200 * 1024, 100, 9), [](Good good) { return good; },
       NEW.size()},
      {"applied to a shorter content", OLD.substr(0, OLD.size() - 1),
       [](Good good) { return good; }, NEW.size()},
      {"not a zstd frame", OLD, [](Good) { return noise(5000, 4); }, NEW.size()},
      {"for a size past the bound", OLD, [](Good good) { return good; },
       updater::MAX_PATCHED_BYTES + 1, updater::PatchFault::TooLarge},
  };
}

class BadPatch : public ApplyPatch, public ::testing::WithParamInterface<BadPatchCase> {};

TEST_P(BadPatch, MakesNothingAndLeavesTheOldFile) {
  const BadPatchCase& c = GetParam();
  const updater::PatchResult<updater::Rebuilt> rebuilt =
      apply(c.old, c.patch(patchOf(OLD, NEW)), c.size);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.fault(), c.fault);
  EXPECT_FALSE(fs::exists("new"));
  // Compared with the case's own old content, since not all cases start from OLD.
  EXPECT_TRUE(readFile("old") == c.old);
  EXPECT_TRUE(testsupport::temporariesIn(".").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadPatch, ::testing::ValuesIn(badPatchCases()),
                         [](const auto& info) { return caseName(info.param.label); });

#ifndef _WIN32
// apply() can't be used: it maps the file and applies the patch in one go, with no place between
// them to cut the file. A mapped file can't be cut on Windows, so the case doesn't arise there.
TEST_F(ApplyPatch, OfAnOldFileThatShrankWhileMappedMakesNothing) {
  const std::string patch = patchOf(OLD, NEW);
  writeFile("old", OLD);
  writeFile("patch", patch);
  std::optional<platform::FileReader> oldReader = platform::FileReader::open("old");
  std::optional<platform::FileReader> patchReader = platform::FileReader::open("patch");
  const platform::MappedFile oldBytes(*oldReader);
  // The mapping keeps its full length of 614400 bytes, but only the first 4096 still have a file
  // behind them.
  fs::resize_file("old", 4096);  // the pages past it now fault
  platform::WholeFile out("new");
  const updater::PatchResult<updater::Rebuilt> rebuilt =
      updater::applyPatch(oldBytes, *patchReader, NEW.size(), true, out);
  ASSERT_FALSE(rebuilt);
  // Not Unfit: the patch itself is good, but the bytes it needs are gone.
  EXPECT_EQ(rebuilt.fault(), updater::PatchFault::Lost);
}
#endif

// rebuildFile(): the files behind a patch, and where its output goes.
struct FileCase {
  const char* label;
  std::function<void()> arrange;  // after "old" holds OLD and "patch" its patch to NEW
  std::string target;
  updater::Reserve reserve;
  std::optional<updater::PatchFault> fault;  // none: NEW is made
};

std::vector<FileCase> fileCases() {
  // The first value is more than any disk can have free, so the refusal doesn't depend on the
  // machine the test runs on.
  const updater::Reserve all{UINT64_MAX, 100};  // keeps the whole disk free
  // The causes are told apart by the fault: Unreadable for either input, Unwritable for the
  // target, Unfit for a patch that opens well but belongs to other content. The old file past the
  // bound is one byte too long, made by extending OLD rather than by writing that much.
  return {
      {"made", [] {}, "new", {}, std::nullopt},
      {"old file missing", [] { fs::remove("old"); }, "new", {}, updater::PatchFault::Unreadable},
      {"old file a folder",
       [] {
         fs::remove("old");
         fs::create_directory("old");
       },
       "new",
       {},
       updater::PatchFault::Unreadable},
      {"patch missing", [] { fs::remove("patch"); }, "new", {}, updater::PatchFault::Unreadable},
      {"old file past the bound",
       [] { fs::resize_file("old", updater::MAX_PATCHED_BYTES + 1); },  // sparse
       "new",
       {},
       updater::PatchFault::TooLarge},
      {"no room within the reserve", [] {}, "new", all, updater::PatchFault::NoRoom},
      {"target below a file",
       [] { writeFile("plain", "x"); },
       "plain/new",
       {},
       updater::PatchFault::Unwritable},
      {"patch for other content",
       [] { writeFile("old", changed(OLD, 200 * 1024, 100, 9)); },
       "new",
       {},
       updater::PatchFault::Unfit},
  };
}

class RebuildFile : public testsupport::InTempDir,
                    public ::testing::WithParamInterface<FileCase> {};

TEST_P(RebuildFile, MakesTheNewFileBesideItsTargetOrTellsWhyNot) {
  const FileCase& c = GetParam();
  writeFile("old", OLD);
  writeFile("patch", patchOf(OLD, NEW));
  // Must come after both writes, since it removes, replaces or resizes what they made.
  c.arrange();
  updater::PatchResult<updater::RebuiltFile> rebuilt = updater::rebuildFile(
      "old", "patch", NEW.size(), c.target, platform::FileKind::Data, c.reserve);
  if (c.fault) {
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.fault(), *c.fault);
    // For a target below a plain file exists() answers false instead of throwing, so the check
    // works for that case too.
    EXPECT_FALSE(fs::exists(c.target));
    EXPECT_TRUE(testsupport::temporariesIn(".").empty());
    return;
  }
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->digests.md5, md5Of(NEW));
  EXPECT_EQ(rebuilt->digests.sha256, sha256Of(NEW));
  // rebuildFile() hands over the finished but uncommitted file together with its digests, which
  // leaves the caller the chance to check them before the target changes.
  EXPECT_FALSE(fs::exists(c.target));  // not in place until committed
  rebuilt->file->commit();
  EXPECT_TRUE(readFile(c.target) == NEW);
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildFile, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) { return caseName(info.param.label); });

// The pass with a manifest line that offers patches for "pack.bin".
class PatchPass : public updatertest::UpdatePass, public ::testing::WithParamInterface<PassShape> {
 protected:
  // The manifest of NEW as "pack.bin" with `fields` after its SHA-256.
  static std::string manifestWith(const std::string& now, const std::string& fields) {
    // `fields` follows the SHA-256 directly, so each field has to bring its own leading comma;
    // that also lets a test join several by plain concatenation.
    return "pack.bin," + md5Of(now) + ",size=" + std::to_string(now.size()) +
           ",sha256=" + sha256Of(now) + fields + "\n";
  }

  static std::string patchField(const std::string& from, const std::string& patch) {
    // The three parts describe two things: the MD5 is that of the content the patch starts from,
    // the size and SHA-256 are those of the patch itself.
    return updater::formatPatchField(md5Of(from), patch.size(), sha256Of(patch));
  }

  // Where the pass asks for the patch from `from` to `now`.
  static std::string patchTarget(const std::string& now, const std::string& from) {
    // New content first, then old, the same order as in the names the patches are served under.
    // serve() takes names without the folder, while the recorded requests include it.
    return "/downloads/" + updater::patchName(md5Of(now), md5Of(from));
  }

  // Runs the pass; expects the steps of one updated file, "pack.bin" to hold `now` and no file
  // but it and the manifest to be left.
  void expectUpdated(const std::string& now) {
    // These steps are the same whether the file was patched or fetched whole, so a test that cares
    // which it was has to look at the requests as well.
    EXPECT_EQ(runPass(GetParam().options).steps,
              passSteps({"updating pack.bin", "placed pack.bin"}));
    EXPECT_TRUE(readFile("pack.bin") == now);
    // A patch or a temporary file left behind would show up as an extra name.
    EXPECT_EQ(filesHere(), (std::set<std::string>{"pack.bin", "version.dat"}));
  }

  bool asked(const std::string& target) {
    // Looks through all requests recorded so far, not just those of the last pass; a test that
    // runs several passes has to count from a position of its own.
    const std::vector<std::string> all = requests();
    return std::find(all.begin(), all.end(), target) != all.end();
  }
};

updater::PassOptions oneAtATime() {
  updater::PassOptions options;
  // With one transfer the patch is fetched at the step of its file, while the default options let
  // it be fetched ahead; the result must be the same both ways.
  options.transfers = 1;
  return options;
}

const PassShape SHAPES[] = {{"AtItsStep", oneAtATime()}, {"Ahead", {}}};

TEST_P(PatchPass, RebuildsTheFileFromTheLocalContentWithoutFetchingIt) {
  const std::string patch = patchOf(OLD, NEW);
  writeFile("pack.bin", OLD);
  // The whole file is served too, so that not asking for it is the pass's choice and not the only
  // way left.
  serve({{"version.dat", {{200, manifestWith(NEW, patchField(OLD, patch))}}},
         {updater::patchName(md5Of(NEW), md5Of(OLD)), {{200, patch}}},
         {"pack.bin", {{200, NEW}}}});
  expectUpdated(NEW);
  EXPECT_TRUE(asked(patchTarget(NEW, OLD)));
  EXPECT_FALSE(asked("/downloads/pack.bin"));
}

TEST_P(PatchPass, ReadsAFileStaleByItsSizeToFindItsPatch) {
  // 777 bytes longer than the local file, so the sizes alone, 615177 against 614400, show it to be
  // stale. A pass that stopped there would never learn the MD5 of the local content and could not
  // find the patch listed under it.
  const std::string longer = NEW + noise(777, 5);
  const std::string patch = patchOf(OLD, longer);
  writeFile("pack.bin", OLD);
  // "pack.bin" itself isn't served, so the new content can come only from the patch.
  serve({{"version.dat", {{200, manifestWith(longer, patchField(OLD, patch))}}},
         {updater::patchName(md5Of(longer), md5Of(OLD)), {{200, patch}}}});
  expectUpdated(longer);
  EXPECT_FALSE(asked("/downloads/pack.bin"));
}

TEST_P(PatchPass, ChoosesThePatchOfTheLocalContent) {
  // Differs from OLD in bytes 5000 to 5099, outside what NEW changes.
  const std::string older = changed(OLD, 5000, 100, 6);
  const std::string fromOld = patchOf(OLD, NEW), fromOlder = patchOf(older, NEW);
  writeFile("pack.bin", older);
  // The field of OLD comes first in the line and its patch is served as well, so a pass that took
  // the first one offered would be seen asking for it.
  serve({{"version.dat",
          {{200, manifestWith(NEW, patchField(OLD, fromOld) + patchField(older, fromOlder))}}},
         {updater::patchName(md5Of(NEW), md5Of(OLD)), {{200, fromOld}}},
         {updater::patchName(md5Of(NEW), md5Of(older)), {{200, fromOlder}}}});
  expectUpdated(NEW);
  EXPECT_FALSE(asked(patchTarget(NEW, OLD)));
  EXPECT_TRUE(asked(patchTarget(NEW, older)));
}

// A patch the pass cannot use: what the manifest says of it, and what the server sends.
struct FallbackCase {
  const char* label;
  std::string local;  // what "pack.bin" holds
  std::string field;  // the patch field of the line
  Answer answer;      // the server's answer for the patch
  bool patchAsked;    // whether the pass asks for the patch at all
};

std::vector<FallbackCase> fallbackCases() {
  const std::string patch = patchOf(OLD, NEW);
  const std::string field = updater::formatPatchField(md5Of(OLD), patch.size(), sha256Of(patch));
  std::string flipped = patch;
  // One bit is flipped. The case that uses this lists the size and SHA-256 of the damaged bytes,
  // so the download passes its checks and the damage is met only when the patch is applied.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  const std::string other = changed(OLD, 100, 10, 7);
  // Content that holds some of NEW's changes already, so that its patch takes them from it: on
  // OLD that patch makes something else.
  const std::string fromOther = patchOf(changed(OLD, 1000, 3000, 2), NEW);
  // The failures lie at different stages: no matching field, so no request; an answer that fails
  // or ends early; a patch whose size or hash isn't the listed one; and a patch that arrives as
  // listed but can't make NEW. Where the hash is to be wrong, it is that of the text "other" and
  // the served patch is good.
  return {
      {"local content matches no field", other, field, {200, patch}, false},
      {"patch missing", OLD, field, {404, "not here"}, true},
      {"patch damaged, its hash the damaged one's",
       OLD,
       updater::formatPatchField(md5Of(OLD), flipped.size(), sha256Of(flipped)),
       {200, flipped},
       true},
      {"patch cut short", OLD, field, {200, patch.substr(0, patch.size() - 10)}, true},
      {"patch longer than listed", OLD, field, {200, patch + std::string(5000, 'x')}, true},
      {"patch not the listed hash",
       OLD,
       updater::formatPatchField(md5Of(OLD), patch.size(), sha256Of("other")),
       {200, patch},
       true},
      {"patch made from other content",
       OLD,
       updater::formatPatchField(md5Of(OLD), fromOther.size(), sha256Of(fromOther)),
       {200, fromOther},
       true},
      {"connection lost on the patch", OLD, field, {.body = patch, .cut = true}, true},
  };
}

// A suite of its own that shares the helpers; deriving it does not run the tests of PatchPass
// again.
class PatchFallback : public PatchPass {};

TEST_P(PatchFallback, FetchesTheWholeFileInTheSameAttempt) {
  for (const FallbackCase& c : fallbackCases()) {
    SCOPED_TRACE(c.label);
    // All cases share one folder and one server. The pass before left its manifest and an updated
    // "pack.bin", so both are put back, or the next pass could find nothing to do.
    fs::remove("version.dat");
    writeFile("pack.bin", c.local);
    // The answer stands under the patch names of both OLD and the local content. They are the same
    // name unless the local content is `other`; then a request under either name would get a good
    // patch and not fail by chance.
    serve({{"version.dat", {{200, manifestWith(NEW, c.field)}}},
           {updater::patchName(md5Of(NEW), md5Of(OLD)), {c.answer}},
           {updater::patchName(md5Of(NEW), md5Of(c.local)), {c.answer}},
           {"pack.bin", {{200, NEW}}}});
    // The list of requests keeps growing over the cases, so only what comes after this position
    // belongs to the present one.
    const std::size_t before = requests().size();
    expectUpdated(NEW);
    const std::vector<std::string> all = requests();
    const std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
    // None would mean that NEW did not come from the whole file, and two that it was fetched
    // again.
    EXPECT_EQ(std::count(made.begin(), made.end(), "/downloads/pack.bin"), 1);
    // Only whether the patch was asked for is fixed, not how often, so repeated requests after a
    // lost connection are allowed.
    EXPECT_EQ(std::count(made.begin(), made.end(), patchTarget(NEW, OLD)) > 0, c.patchAsked);
  }
}

// Each suite needs its own instantiation: this one covers the three tests of PatchPass in both
// shapes and leaves out those of PatchFallback.
INSTANTIATE_TEST_SUITE_P(Shapes, PatchPass, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Shapes, PatchFallback, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
