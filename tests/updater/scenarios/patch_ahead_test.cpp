// Lines that offer patches are downloaded ahead of their steps like any other: the patch when the
// player holds a content it is from, else the whole file, while a large file before them arrives.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"
#include "tests/updater/support/update_pass.h"
#include "updater/manifest/patch_field.h"

namespace {

using testsupport::md5Of;
using testsupport::noise;
using testsupport::readFile;
using testsupport::sha256Of;
using testsupport::writeFile;
using updatertest::Answer;
using updatertest::passSteps;
using updatertest::patchOf;
using updatertest::Seen;
using updatertest::Served;

// The line of `now` as `name`, with `fields` after its SHA-256.
std::string lineOf(const std::string& name, const std::string& now, const std::string& fields) {
  return name + "," + md5Of(now) + ",size=" + std::to_string(now.size()) + ",sha256=" +
         sha256Of(now) + fields + "\n";
}

class PatchAhead : public updatertest::UpdatePass {
 protected:
  PatchAhead() { requestsPerConnection = 1000; }

  // When the server was first asked for `target` (under /downloads/).
  std::optional<std::chrono::steady_clock::time_point> askedAt(const std::string& target) {
    for (const Seen& request : seen()) {
      if (request.target == "/downloads/" + target) return request.at;
    }
    return std::nullopt;
  }
};

// After a restart both files behind a large, slow first one are of another size than listed:
// "held.bin" holds a content its line offers a patch from, "other.bin" a content no patch is
// from. Both are asked for while the first trickles in, each the way that moves the fewest bytes.
TEST_F(PatchAhead, LinesWithPatchOffersAreFetchedWhileALargeFileBeforeThemArrives) {
  constexpr auto SLOW = std::chrono::milliseconds(1500);
  const std::string first = noise(64 * 1024, 1);
  const std::string heldOld = noise(40 * 1024, 2), heldNew = heldOld + noise(3000, 3);
  const std::string otherOld = noise(30 * 1024, 4), otherNew = otherOld + noise(2000, 5);
  const std::string offered = noise(30 * 1024, 6);  // a release "other.bin" never held here
  const std::string heldPatch = patchOf(heldOld, heldNew);
  const std::string otherPatch = patchOf(offered, otherNew);
  writeFile("held.bin", heldOld);
  writeFile("other.bin", otherOld);
  const std::string manifest =
      lineOf("first.bin", first, "") +
      lineOf("held.bin", heldNew,
             updater::formatPatchField(md5Of(heldOld), heldPatch.size(), sha256Of(heldPatch))) +
      lineOf("other.bin", otherNew,
             updater::formatPatchField(md5Of(offered), otherPatch.size(), sha256Of(otherPatch)));
  const std::string heldPatchName = updater::patchName(md5Of(heldNew), md5Of(heldOld));
  const std::string otherPatchName = updater::patchName(md5Of(otherNew), md5Of(offered));
  serve({{"version.dat", {{200, manifest}}},
         {"first.bin", {Answer{.body = first, .pace = SLOW / 10}}},
         {heldPatchName, {{200, heldPatch}}},
         {"held.bin", {{200, heldNew}}},
         {otherPatchName, {{200, otherPatch}}},
         {"other.bin", {{200, otherNew}}}});

  EXPECT_EQ(runPass().steps, passSteps({"updating first.bin", "placed first.bin",
                                        "updating held.bin", "placed held.bin",
                                        "updating other.bin", "placed other.bin"}));
  EXPECT_TRUE(readFile("first.bin") == first);
  EXPECT_TRUE(readFile("held.bin") == heldNew);
  EXPECT_TRUE(readFile("other.bin") == otherNew);
  const auto firstAt = askedAt("first.bin");
  const auto patchAt = askedAt(heldPatchName);
  const auto otherAt = askedAt("other.bin");
  ASSERT_TRUE(firstAt && patchAt && otherAt);
  EXPECT_LT(*patchAt - *firstAt, SLOW / 2) << "the patch waited for the first file";
  EXPECT_LT(*otherAt - *firstAt, SLOW / 2) << "the whole file waited for the first file";
  EXPECT_FALSE(askedAt("held.bin")) << "the held content's patch is enough";
  EXPECT_FALSE(askedAt(otherPatchName)) << "a patch from a content not held is of no use";
}

}  // namespace
