// Patches: their manifest fields, and rebuilding a file from a patch.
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
#include "tests/updater/support/update_pass.h"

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
  // Set at the start and after each character that is neither letter nor digit, so the next one
  // kept becomes a capital: "size past 2 GiB" gives "SizePast2GiB" and "short SHA-256" gives
  // "ShortSHA256". GoogleTest takes no spaces or dashes in a parameter's name, and two labels of
  // one table must not end up the same.
  bool upper = true;
  for (const char* c = label; *c != '\0'; ++c) {
    // The cast is needed because isalnum() is undefined for a negative char other than EOF.
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// Digests in form only: the right length and lower-case hex digits, but of no content used here.
// Two MD5 values are enough to tell the local content from another one.
const std::string MD5_A(32, 'a');
const std::string MD5_B(32, 'b');
const std::string SHA_C(64, 'c');

// One manifest line and the MD5 of the local content that is looked up in it.
struct FieldCase {
  const char* label;
  std::string line;
  std::string from;
  std::optional<std::uint64_t> size;  // of the field found; none when none is
};

std::vector<FieldCase> fieldCases() {
  // The new content's own MD5 is MD5_B, so a search for MD5_A can match only within a patch field.
  const std::string head = "pack.bin," + MD5_B + ",size=9,sha256=" + SHA_C;
  // Each refused line differs from a good one in a single point, so that a lookup missing just
  // that check fails one named case. The upper-case and the short digest are also what is searched
  // for; otherwise they would be passed over as a mere mismatch. The size 2147483648 is 2^31,
  // exactly 2 GiB, and is already refused.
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
  // An assertion that ends the test, since the size of the case is read below whenever a field was
  // found.
  ASSERT_EQ(found.has_value(), c.size.has_value());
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
  // As many bytes go in as come out, so the length stays the same as long as `at` + `size` lies
  // within `bytes`.
  bytes.replace(at, size, noise(size, seed));
  return bytes;
}

// 614400 bytes of noise. NEW has the same length and differs only in bytes 1000 to 3999 and 409600
// to 414599, 8000 in all; the cases below place their own changes relative to these two ranges.
const std::string OLD = noise(600 * 1024, 1);
const std::string NEW = changed(changed(OLD, 1000, 3000, 2), 400 * 1024, 5000, 3);

class ApplyPatch : public testsupport::InTempDir {
 protected:
  // Applies `patch` to the file "old" holding `old`, for `size` bytes; what it made is in "new"
  // when it made something.
  updater::PatchResult<updater::Rebuilt> apply(const std::string& old, const std::string& patch,
                                               std::uint64_t size,
                                               const std::stop_token& stop = {}) {
    // Both files are written anew on each call, so a test can apply several patches in turn. The
    // readers are used without a check because their files were just made.
    writeFile("old", old);
    writeFile("patch", patch);
    std::optional<platform::FileReader> oldReader = platform::FileReader::open("old");
    std::optional<platform::FileReader> patchReader = platform::FileReader::open("patch");
    // Declared after its reader, so the mapping is gone before the reader it was made from.
    const platform::MappedFile oldBytes(*oldReader);
    platform::WholeFile out("new");
    updater::PatchResult<updater::Rebuilt> rebuilt =
        updater::applyPatch(oldBytes, *patchReader, size, true, out, stop);
    // Only a commit puts the output in place under "new". After a fault `out` is destroyed
    // uncommitted, and the tests rely on that leaving neither "new" nor a temporary file.
    if (rebuilt) out.commit();
    return rebuilt;
  }
};

TEST_F(ApplyPatch, MakesTheNewContentAndItsDigests) {
  const std::string patch = patchOf(OLD, NEW);
  // Holds only if the patch takes the unchanged parts from OLD: 8000 bytes are new, while the
  // whole content has 614400.
  EXPECT_LT(patch.size(), 20'000U);
  const updater::PatchResult<updater::Rebuilt> rebuilt = apply(OLD, patch, NEW.size());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->md5, md5Of(NEW));
  EXPECT_EQ(rebuilt->sha256, sha256Of(NEW));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents, 600 KiB of noise
  // each, on a failure.
  EXPECT_TRUE(readFile("new") == NEW);
  EXPECT_TRUE(readFile("old") == OLD);
}

// The stop is looked at as the file is rebuilt: nothing is made once it is requested.
TEST_F(ApplyPatch, MakesNothingOnceStopped) {
  std::stop_source stop;
  // Requested before the call, so the very first look at the token already finds it stopped and
  // the result doesn't depend on timing.
  stop.request_stop();
  const updater::PatchResult<updater::Rebuilt> rebuilt =
      apply(OLD, patchOf(OLD, NEW), NEW.size(), stop.get_token());
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.fault(), updater::PatchFault::Stopped);
  EXPECT_FALSE(fs::exists("new"));
  EXPECT_TRUE(testsupport::temporariesIn(".").empty());
}

TEST_F(ApplyPatch, OfEmptyContentAndToEmptyContent) {
  // The first pair has nothing to take from the old file, so the patch must carry all of NEW. The
  // second asks for zero bytes, which still has to count as success and give an empty "new" with
  // the digest of empty content.
  for (const auto& [old, now] : {std::pair{std::string(), NEW}, std::pair{OLD, std::string()}}) {
    const updater::PatchResult<updater::Rebuilt> rebuilt =
        apply(old, patchOf(old, now), now.size());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->md5, md5Of(now));
    EXPECT_TRUE(readFile("new") == now);
  }
}

// Unfit is the default fault, so a case names its fault only when the refusal has another reason.
struct BadPatchCase {
  const char* label;
  std::string old;  // the local content it is applied to
  // What is applied, made of the patch from OLD to NEW.
  std::function<std::string(const std::string& good)> patch;
  std::uint64_t size;
  updater::PatchFault fault = updater::PatchFault::Unfit;
};

std::string flipMiddle(std::string bytes) {
  // XOR with a nonzero value changes the byte whatever it was, so the result is sure to differ.
  // `bytes` must not be empty.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  return bytes;
}

std::vector<BadPatchCase> badPatchCases() {
  using Good = const std::string&;
  // The other local content differs from OLD in bytes 204800 to 204899, outside both ranges that
  // NEW changes. A patch takes such bytes from the old file, so without a check the wrong ones
  // would end up in the output unnoticed. For another size, the frame makes 614400 bytes where
  // 614401 are asked for.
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
  EXPECT_TRUE(readFile("old") == c.old);
  EXPECT_TRUE(testsupport::temporariesIn(".").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadPatch, ::testing::ValuesIn(badPatchCases()),
                         [](const auto& info) { return caseName(info.param.label); });

#ifndef _WIN32
// Written out instead of calling apply(), because the file has to shrink between the mapping and
// the rebuilding. Windows does not let a mapped file be cut, so the test is left out there.
TEST_F(ApplyPatch, OfAnOldFileThatShrankWhileMappedMakesNothing) {
  const std::string patch = patchOf(OLD, NEW);
  writeFile("old", OLD);
  writeFile("patch", patch);
  std::optional<platform::FileReader> oldReader = platform::FileReader::open("old");
  std::optional<platform::FileReader> patchReader = platform::FileReader::open("patch");
  const platform::MappedFile oldBytes(*oldReader);
  // 4096 of 614400 bytes remain. Reading further through the mapping raises a signal on POSIX
  // systems, not a read error, and it has to come out as the fault Lost instead of ending the
  // process.
  fs::resize_file("old", 4096);  // the pages past it now fault
  platform::WholeFile out("new");
  const updater::PatchResult<updater::Rebuilt> rebuilt =
      updater::applyPatch(oldBytes, *patchReader, NEW.size(), true, out);
  ASSERT_FALSE(rebuilt);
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
  // No disk has that many bytes free, so this reserve refuses even a small file.
  const updater::Reserve all{UINT64_MAX, 100};  // keeps the whole disk free
  // Each `arrange` spoils one thing after both files are in place, so that a single cause is left
  // for the fault. "plain/new" can't be created because "plain" is a file, not a folder. The
  // oversized old file is reached by extending it, which takes hardly any disk space where sparse
  // files are supported.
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

// Built on the temporary folder alone, not on ApplyPatch: rebuildFile() takes paths and opens and
// maps the files itself.
class RebuildFile : public testsupport::InTempDir,
                    public ::testing::WithParamInterface<FileCase> {};

TEST_P(RebuildFile, MakesTheNewFileBesideItsTargetOrTellsWhyNot) {
  const FileCase& c = GetParam();
  writeFile("old", OLD);
  writeFile("patch", patchOf(OLD, NEW));
  c.arrange();
  updater::PatchResult<updater::RebuiltFile> rebuilt = updater::rebuildFile(
      "old", "patch", NEW.size(), c.target, platform::FileKind::Data, c.reserve);
  if (c.fault) {
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.fault(), *c.fault);
    // Holds for "plain/new" too: exists() gives false for a path below a plain file and doesn't
    // throw.
    EXPECT_FALSE(fs::exists(c.target));
    EXPECT_TRUE(testsupport::temporariesIn(".").empty());
    return;
  }
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->digests.md5, md5Of(NEW));
  EXPECT_EQ(rebuilt->digests.sha256, sha256Of(NEW));
  EXPECT_FALSE(fs::exists(c.target));  // not in place until committed
  // The digests are known before this step, so a caller can compare them first and leave a wrong
  // file uncommitted.
  rebuilt->file->commit();
  EXPECT_TRUE(readFile(c.target) == NEW);
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildFile, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) { return caseName(info.param.label); });

// The pass with a manifest line that offers patches for "pack.bin".

}  // namespace
