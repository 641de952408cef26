/*
 * Checks the MD5 and SHA-256 helpers against published digests and the test support's own, reading
 * by file name, from an open stream and through a reader function. Contents end just before, on
 * and just past the piece and buffer sizes, where a lost or repeated stretch would show. Failure
 * takes two forms: md5sum() answers with a fixed text when it cannot open a file, while a failed
 * read, or fileDigests() on something it cannot open, throws an UpdateError. A stop request ends a
 * digest early without an exception.
 */
#include "updater/digests/digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "tests/support/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::md5Of;
using testsupport::sha256Of;
using testsupport::writeFile;

// unique_ptr calls its deleter for non-null pointers only, so a failed fopen() reaches the
// ASSERT_TRUE without a fclose(nullptr).
struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// Bytes that differ from one position to the next, so a piece read twice or skipped shows.
std::string patterned(std::size_t size) { return testsupport::patterned(size, 131); }

struct DigestCase {
  const char* label;
  std::string content;
  std::string expected;  // empty: compare with a one-shot digest of the content
};

// GoogleTest finds this by argument-dependent lookup and prints the label; otherwise a failing
// case would dump the raw object.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.label; }

// The literal digests tie the result to known MD5 values, independent of md5Of(); an empty
// `expected` falls back on md5Of(). BinaryWithNul passes its length, 6, because a string built
// from the bare literal would end at the NUL, after one byte.
std::vector<DigestCase> digestCases() {
  const std::size_t piece = updater::READ_SIZE;
  return {
      {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"EightyDigits",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"BinaryWithNul", std::string("a\0b\r\n\xff", 6), ""},
      {"OneByteShortOfAPiece", patterned(piece - 1), ""},
      {"ExactlyOnePiece", patterned(piece), ""},
      {"OneByteOverAPiece", patterned(piece + 1), ""},
      {"ExactlyTwoPieces", patterned(2 * piece), ""},
      {"PastTheStreamBuffer", patterned((std::size_t{3} << 20) + 12345), ""},
  };
}

class FileDigest : public testsupport::InTempDir,
                   public ::testing::WithParamInterface<DigestCase> {};

TEST_P(FileDigest, MatchesTheDigestOfTheWholeContent) {
  const DigestCase& c = GetParam();
  const std::string expected = c.expected.empty() ? md5Of(c.content) : c.expected;
  writeFile("file.bin", c.content);
  EXPECT_EQ(updater::md5sum("file.bin"), expected);

  // The same bytes through an open stream must give the same digest as by name.
  FileHandle file(std::fopen("file.bin", "rb"));
  ASSERT_TRUE(file);
  EXPECT_EQ(updater::sumfile(file.get()), expected);
}

// The labels become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Contents, FileDigest, ::testing::ValuesIn(digestCases()),
                         [](const auto& info) { return std::string(info.param.label); });

class SumFile : public testsupport::InTempDir {};

TEST_F(SumFile, ReadsFromTheCurrentPositionAndLeavesTheStreamOpen) {
  const std::string content = patterned(20000);
  writeFile("file.bin", content);
  FileHandle file(std::fopen("file.bin", "rb"));
  ASSERT_TRUE(file);
  // From offset 100 the digest covers the remaining 19,900 of 20,000 bytes; a rewind inside
  // sumfile() would give the digest of all of them.
  ASSERT_EQ(std::fseek(file.get(), 100, SEEK_SET), 0);
  EXPECT_EQ(updater::sumfile(file.get()), md5Of(content.substr(100)));

  // This works only if sumfile() did not close the stream; fseek() also clears the end-of-file
  // mark the first read left.
  ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(updater::sumfile(file.get()), md5Of(content));
}

TEST_F(SumFile, GivesNoneOnceStopped) {
  writeFile("file.bin", patterned(3 * updater::READ_SIZE));
  FileHandle file(std::fopen("file.bin", "rb"));
  ASSERT_TRUE(file);
  std::stop_source stop;
  // Stopped before the call, so the result must be no digest at all, not one of the bytes read so
  // far.
  stop.request_stop();
  EXPECT_EQ(updater::sumfile(file.get(), stop.get_token()), std::nullopt);
}

TEST_F(SumFile, ThrowsWhenTheStreamCannotBeRead) {
  // On Linux a directory opens for reading and fails only at the first read, which makes the
  // failure one of reading, not of opening.
  FileHandle directory(std::fopen(".", "rb"));
  ASSERT_TRUE(directory) << "expected fopen to open a directory on this system";
  EXPECT_THROW(updater::sumfile(directory.get()), updater::UpdateError);
}

// What digestBytes() is asked for: a content read in fills of at most `fill` bytes, up to `most`.
struct BytesCase {
  const char* label;
  std::size_t size;
  std::size_t fill;
  std::uint64_t most;
};

class DigestBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(DigestBytes, FeedsBothDigestsTheSameBytesAndNeverAsksPastTheBound) {
  const BytesCase& c = GetParam();
  const std::string content = patterned(c.size);
  // The smaller of bound and content: BoundPastTheEnd has 100 bytes and a bound of 1000, so 100.
  // The comparison is made in 64 bits, so that UINT64_MAX is not cut before it.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(c.most, c.size));
  std::size_t at = 0;
  const updater::ReadInto read = [&](unsigned char* buffer, std::size_t size) {
    // Looks at what is asked for, not at what is given, so an oversized request fails even where
    // the content ends first.
    EXPECT_LE(at + size, c.most) << "asked past the bound";
    // Gives the least of the request, the fill and what is left; at the end that is 0, which tells
    // digestBytes() that there is no more.
    const std::size_t got = std::min({size, c.fill, content.size() - at});
    std::copy_n(content.data() + at, got, buffer);
    at += got;
    return got;
  };
  updater::Md5 md5;
  updater::Sha256 sha256;
  updater::ReadProgress progress;
  const updater::DigestedBytes fed =
      updater::digestBytes(read, md5, &sha256, {}, &progress, c.most);
  EXPECT_FALSE(fed.stopped);
  EXPECT_EQ(fed.bytes, wanted);
  EXPECT_EQ(at, wanted);
  EXPECT_EQ(progress.bytes.load(), wanted);
  // digestBytes() only feeds the two digests; finishing them is left to the caller.
  EXPECT_EQ(md5.finish(), md5Of(content.substr(0, wanted)));
  EXPECT_EQ(sha256.finish(), sha256Of(content.substr(0, wanted)));
}

// BoundInsideAPiece ends 3 bytes into the third piece. In BoundPastTheBuffer, once a full buffer
// has been read, only one more byte may be asked for.
INSTANTIATE_TEST_SUITE_P(
    Reads, DigestBytes,
    ::testing::Values(BytesCase{"Empty", 0, updater::STREAM_BUFFER, UINT64_MAX},
                      BytesCase{"ShortFills", 3 * updater::READ_SIZE + 7, 1000, UINT64_MAX},
                      BytesCase{"FullFillsPastTheBuffer", 3 * updater::STREAM_BUFFER + 5,
                                updater::STREAM_BUFFER, UINT64_MAX},
                      BytesCase{"BoundInsideAPiece", 5 * updater::READ_SIZE, updater::STREAM_BUFFER,
                                2 * updater::READ_SIZE + 3},
                      BytesCase{"BoundPastTheBuffer", 2 * updater::STREAM_BUFFER,
                                updater::STREAM_BUFFER, updater::STREAM_BUFFER + 1},
                      BytesCase{"BoundPastTheEnd", 100, 64, 1000}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DigestBytesStop, GivesUpAfterThePieceDuringWhichTheStopCame) {
  std::stop_source stop;
  std::uint64_t given = 0;
  const updater::ReadInto read = [&](unsigned char* buffer, std::size_t size) {
    std::fill_n(buffer, size, 'x');
    given += size;
    // The stop comes from within the first fill, and the reader never reports an end, so nothing
    // but the stop can finish the call.
    stop.request_stop();
    return size;
  };
  updater::Md5 md5;
  const updater::DigestedBytes fed = updater::digestBytes(read, md5, nullptr, stop.get_token());
  EXPECT_TRUE(fed.stopped);
  // Counts what was digested, not what was read: the fill delivered a whole buffer, but only its
  // first piece went into the digest.
  EXPECT_EQ(fed.bytes, updater::READ_SIZE);
  EXPECT_EQ(given, updater::STREAM_BUFFER);  // one fill, not a loop for ever
}

class Md5Sum : public testsupport::InTempDir {};

TEST_F(Md5Sum, GivesTheFailureTextForWhatCannotBeOpened) {
  std::filesystem::create_directory("a-directory");
  writeFile("present", "x");
  // The name with a NUL in it would, if cut there, open the existing "present"; "present/below"
  // treats a file as a folder.
  const std::string names[] = {"missing", "a-directory", "", std::string("present\0x", 9),
                               "present/below"};
  for (const std::string& name : names) {
    EXPECT_EQ(updater::md5sum(name), "Failed to open file") << "name: " << name;
  }
}

TEST_F(Md5Sum, GivesTheFailureTextForAFileWithoutReadAccess) {
  writeFile("secret", "x");
  ASSERT_EQ(chmod("secret", 0), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(updater::md5sum("secret"), "Failed to open file");
    return;
  }
  // Root reads files whatever their permissions: ask as an ordinary user, in a child process.
  ASSERT_EQ(chmod(".", 0755), 0);
  // The threadsafe style starts a new process that runs this test again up to the statement below.
  // There the group is changed before the user, since without root it could no longer be. Exit
  // code 2 means the switch failed, 1 a wrong answer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
        std::_Exit(updater::md5sum("secret") == "Failed to open file" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Md5Sum, ReadFailureAfterOpeningReachesTheCaller) {
  // Opens like any file; reading at offset 0 fails because that address is not mapped.
  const std::string name = "/proc/self/mem";
  // Caught by hand rather than with EXPECT_THROW, because the error must also name the file.
  try {
    updater::md5sum(name);
    FAIL() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), name);
  }
}

TEST(Sha256, MatchesTheReferenceWhateverThePieces) {
  EXPECT_EQ(updater::Sha256().finish(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Split as "ab" and "c", the input must give the standard digest of "abc".
  updater::Sha256 abc;
  abc.update("ab", 2);
  abc.update("c", 1);
  EXPECT_EQ(abc.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string bytes(100'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  updater::Sha256 pieces;
  // 100,000 bytes make twelve pieces of 8096 and a last one of 2848. As 8096 is not a multiple of
  // SHA-256's 64-byte block, pieces also end inside a block, and the rest must carry over to the
  // next update.
  for (std::size_t at = 0; at < bytes.size(); at += 8096) {
    pieces.update(bytes.data() + at, std::min<std::size_t>(8096, bytes.size() - at));
  }
  EXPECT_EQ(pieces.finish(), sha256Of(bytes));
}

class DigestFile : public testsupport::InTempDir {};

TEST_F(DigestFile, GivesSizeMd5AndSha256OfEveryByte) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{8096}, std::size_t{20'001}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
    writeFile("file", bytes);
    const updater::FileDigests digests = updater::fileDigests("file");
    EXPECT_EQ(digests.size, size);
    EXPECT_EQ(digests.md5, md5Of(bytes));
    EXPECT_EQ(digests.sha256, sha256Of(bytes));
  }
}

TEST_F(DigestFile, NamesAFileItCannotOpen) {
  std::filesystem::create_directory("folder");
  for (const char* name : {"missing", "folder"}) {
    SCOPED_TRACE(name);
    try {
      updater::fileDigests(name);
      // ADD_FAILURE() does not return, so the second name is still tried when the first fails.
      ADD_FAILURE() << "no failure";
    } catch (const updater::UpdateError& error) {
      EXPECT_EQ(error.file(), name);
    }
  }
}

}  // namespace
