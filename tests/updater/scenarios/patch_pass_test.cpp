// The pass with patches: a stale file rebuilt from its local content and a patch, and the whole
// file fetched in the same attempt when the patch fails.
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
#include "updater/pass/patch.h"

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

// `bytes` with `size` bytes of new noise at `at`.
std::string changed(std::string bytes, std::size_t at, std::size_t size, unsigned seed) {
  bytes.replace(at, size, noise(size, seed));
  return bytes;
}

const std::string OLD = noise(600 * 1024, 1);
const std::string NEW = changed(changed(OLD, 1000, 3000, 2), 400 * 1024, 5000, 3);

class PatchPass : public updatertest::UpdatePass, public ::testing::WithParamInterface<PassShape> {
 protected:
  // The manifest of NEW as "pack.bin" with `fields` after its SHA-256.
  static std::string manifestWith(const std::string& now, const std::string& fields) {
    return "pack.bin," + md5Of(now) + ",size=" + std::to_string(now.size()) +
           ",sha256=" + sha256Of(now) + fields + "\n";
  }

  static std::string patchField(const std::string& from, const std::string& patch) {
    return updater::formatPatchField(md5Of(from), patch.size(), sha256Of(patch));
  }

  // Where the pass asks for the patch from `from` to `now`.
  static std::string patchTarget(const std::string& now, const std::string& from) {
    return "/downloads/" + updater::patchName(md5Of(now), md5Of(from));
  }

  // Runs the pass; expects the steps of one updated file, "pack.bin" to hold `now` and no file
  // but it and the manifest to be left.
  void expectUpdated(const std::string& now) {
    EXPECT_EQ(runPass(GetParam().options).steps,
              passSteps({"updating pack.bin", "placed pack.bin"}));
    EXPECT_TRUE(readFile("pack.bin") == now);
    EXPECT_EQ(filesHere(), (std::set<std::string>{"pack.bin", "version.dat"}));
  }

  bool asked(const std::string& target) {
    const std::vector<std::string> all = requests();
    return std::find(all.begin(), all.end(), target) != all.end();
  }
};

updater::PassOptions oneAtATime() {
  updater::PassOptions options;
  options.transfers = 1;
  return options;
}

const PassShape SHAPES[] = {{"AtItsStep", oneAtATime()}, {"Ahead", {}}};

TEST_P(PatchPass, RebuildsTheFileFromTheLocalContentWithoutFetchingIt) {
  const std::string patch = patchOf(OLD, NEW);
  writeFile("pack.bin", OLD);
  serve({{"version.dat", {{200, manifestWith(NEW, patchField(OLD, patch))}}},
         {updater::patchName(md5Of(NEW), md5Of(OLD)), {{200, patch}}},
         {"pack.bin", {{200, NEW}}}});
  expectUpdated(NEW);
  EXPECT_TRUE(asked(patchTarget(NEW, OLD)));
  EXPECT_FALSE(asked("/downloads/pack.bin"));
}

TEST_P(PatchPass, ReadsAFileStaleByItsSizeToFindItsPatch) {
  const std::string longer = NEW + noise(777, 5);
  const std::string patch = patchOf(OLD, longer);
  writeFile("pack.bin", OLD);
  serve({{"version.dat", {{200, manifestWith(longer, patchField(OLD, patch))}}},
         {updater::patchName(md5Of(longer), md5Of(OLD)), {{200, patch}}}});
  expectUpdated(longer);
  EXPECT_FALSE(asked("/downloads/pack.bin"));
}

TEST_P(PatchPass, ChoosesThePatchOfTheLocalContent) {
  const std::string older = changed(OLD, 5000, 100, 6);
  const std::string fromOld = patchOf(OLD, NEW), fromOlder = patchOf(older, NEW);
  writeFile("pack.bin", older);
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
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  const std::string other = changed(OLD, 100, 10, 7);
  // Content that holds some of NEW's changes already, so that its patch takes them from it: on
  // OLD that patch makes something else.
  const std::string fromOther = patchOf(changed(OLD, 1000, 3000, 2), NEW);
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

class PatchFallback : public PatchPass {};

TEST_P(PatchFallback, FetchesTheWholeFileInTheSameAttempt) {
  for (const FallbackCase& c : fallbackCases()) {
    SCOPED_TRACE(c.label);
    fs::remove("version.dat");
    writeFile("pack.bin", c.local);
    serve({{"version.dat", {{200, manifestWith(NEW, c.field)}}},
           {updater::patchName(md5Of(NEW), md5Of(OLD)), {c.answer}},
           {updater::patchName(md5Of(NEW), md5Of(c.local)), {c.answer}},
           {"pack.bin", {{200, NEW}}}});
    const std::size_t before = requests().size();
    expectUpdated(NEW);
    const std::vector<std::string> all = requests();
    const std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(std::count(made.begin(), made.end(), "/downloads/pack.bin"), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), patchTarget(NEW, OLD)) > 0, c.patchAsked);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PatchPass, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Shapes, PatchFallback, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
