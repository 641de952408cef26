// A file for its owner alone (a private key), on every system.
#include "platform/secret_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

using SecretFileTest = InTempFolder;

TEST_F(SecretFileTest, ANewNameGetsTheBytesAsGiven) {
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", "release.key", "-----BEGIN PRIVATE KEY-----\nMC4CAQ\n"},
      {"no text conversion", "binary.key", std::string("\0\r\n\x1a\xff\n", 6)},
      {"empty", "empty.key", ""},
      {"non-ASCII name", "cl\xc3\xa9 \xe6\x97\xa5.key", "k"},
      {"in a folder", "keys/release.key", "k"},
  };
  fs::create_directory("keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::writeSecretFile(c.name, c.bytes);
    EXPECT_EQ(readFile(u8path(c.name)), c.bytes);
  }
}

TEST_F(SecretFileTest, AnExistingNameIsRefusedAndKept) {
  writeFile("release.key", "the old key");
  try {
    platform::writeSecretFile("release.key", "a new key");
    ADD_FAILURE() << "an existing file was overwritten";
  } catch (const platform::FileError& error) {
    EXPECT_STREQ(error.what(), "cannot write release.key: it exists already");
    EXPECT_EQ(error.file(), "release.key");
  }
  EXPECT_EQ(readFile("release.key"), "the old key");
  fs::create_directory("folder.key");
  EXPECT_THROW(platform::writeSecretFile("folder.key", "k"), platform::FileError);
  EXPECT_THROW(platform::writeSecretFile("missing/release.key", "k"), platform::FileError);
  EXPECT_FALSE(fs::exists("missing"));
}

}  // namespace
