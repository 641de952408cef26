// Files read as bytes, and their stamps, on every system.
#include "platform/reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

using FileReaderTest = InTempFolder;

// Everything a reader gives, in reads of `piece` bytes.
std::string readAll(platform::FileReader& reader, std::size_t piece) {
  std::string bytes;
  std::array<char, 4096> buffer{};
  while (const std::size_t got = reader.read(buffer.data(), piece))
    bytes.append(buffer.data(), got);
  return bytes;
}

TEST_F(FileReaderTest, ReadsEveryByteInPiecesOfAnySize) {
  const std::string bytes = std::string("\0\r\n\x1a\xff", 5) + std::string(10000, 'x');
  writeFile("a.dat", bytes);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    std::optional<platform::FileReader> reader = platform::FileReader::open("a.dat");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(readAll(*reader, piece), bytes);
    EXPECT_EQ(reader->stamp().size, bytes.size());
  }
  writeFile("empty.dat", "");
  std::optional<platform::FileReader> empty = platform::FileReader::open("empty.dat");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(readAll(*empty, 16), "");
}

TEST_F(FileReaderTest, MappedFileShowsTheWholeFileAndAnEmptyOneMapsNothing) {
  const std::string bytes = std::string("\0\r\n\x1a\xff", 5) + std::string(70000, 'm');
  writeFile("a.dat", bytes);
  writeFile("empty.dat", "");
  std::optional<platform::FileReader> reader = platform::FileReader::open("a.dat");
  ASSERT_TRUE(reader.has_value());
  const platform::MappedFile mapped(*reader);
  ASSERT_EQ(mapped.size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), bytes);
  std::optional<platform::FileReader> empty = platform::FileReader::open("empty.dat");
  ASSERT_TRUE(empty.has_value());
  const platform::MappedFile none(*empty);
  EXPECT_EQ(none.size(), 0U);
  EXPECT_EQ(none.data(), nullptr);
}

// Sums the bytes of a mapped file, as work for runMapped().
struct Summing {
  const platform::MappedFile* mapped;
  unsigned long sum = 0;
  bool nested = false;  // run the sum within a second runMapped()
  bool inner = true;    // what the nested one returned
};

void sumBytes(void* context) {
  auto* s = static_cast<Summing*>(context);
  if (s->nested) {
    s->nested = false;
    s->inner = platform::runMapped(sumBytes, context);
    return;
  }
  for (std::uint64_t i = 0; i < s->mapped->size(); ++i) s->sum += s->mapped->data()[i];
}

TEST_F(FileReaderTest, RunMappedRunsTheWorkAndIsNoFailureWhenTheFileHoldsEveryByte) {
  writeFile("a.dat", std::string(100000, '\x01'));
  std::optional<platform::FileReader> reader = platform::FileReader::open("a.dat");
  ASSERT_TRUE(reader.has_value());
  const platform::MappedFile mapped(*reader);
  for (const bool nested : {false, true}) {
    Summing work{&mapped, 0, nested};
    EXPECT_TRUE(platform::runMapped(sumBytes, &work));
    EXPECT_TRUE(work.inner);
    EXPECT_EQ(work.sum, 100000U);
  }
}

#ifndef _WIN32
TEST_F(FileReaderTest, RunMappedReportsBytesAMappedFileNoLongerHolds) {
  writeFile("a.dat", std::string(1 << 20, '\x01'));
  std::optional<platform::FileReader> reader = platform::FileReader::open("a.dat");
  ASSERT_TRUE(reader.has_value());
  const platform::MappedFile mapped(*reader);
  fs::resize_file("a.dat", 4096);  // another program shrinks it
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    Summing work{&mapped, 0, nested};
    // The inner call lands the fault; the outer one then sees its work end normally.
    EXPECT_EQ(platform::runMapped(sumBytes, &work), nested);
    EXPECT_EQ(work.inner, !nested);
    // And again: the fault is caught each time, nothing left blocked.
    Summing again{&mapped};
    EXPECT_FALSE(platform::runMapped(sumBytes, &again));
  }
}
#endif

TEST_F(FileReaderTest, WhatCannotBeOpenedGivesNone) {
  fs::create_directory("folder");
  for (const std::string& name :
       {std::string("missing.dat"), std::string("folder"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(platform::FileReader::open(name).has_value()) << name;
  }
}

// Anything but a regular file: opening must neither wait (a FIFO without a writer) nor give a
// reader that never ends (a device).
TEST_F(FileReaderTest, OnlyRegularFilesOpen) {
#if defined(_WIN32)
  const std::vector<std::string> special = {"NUL", "CON"};
#else
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", "zero-link"), 0);
  ASSERT_EQ(::symlink("fifo", "fifo-link"), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket");
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::vector<std::string> special = {"fifo", "fifo-link", "zero-link", "socket",
                                            "/dev/null"};
#endif
  for (const std::string& name : special) {
    EXPECT_FALSE(platform::FileReader::open(name).has_value()) << name;
  }
#if !defined(_WIN32)
  ::close(listening);
#endif
  writeFile("real.dat", "bytes");
#if !defined(_WIN32)
  ASSERT_EQ(::symlink("real.dat", "real-link"), 0);
  EXPECT_TRUE(platform::FileReader::open("real-link").has_value());
#endif
  EXPECT_TRUE(platform::FileReader::open("real.dat").has_value());
}

TEST_F(FileReaderTest, AFilePutOverTheNameHasAStampOfItsOwn) {
  writeFile("a.dat", "first");
  const std::optional<platform::FileStamp> before = platform::stampOf("a.dat");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(platform::stampOf("a.dat"), before);
  {
    std::optional<platform::FileReader> reader = platform::FileReader::open("a.dat");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->stamp(), *before);
  }
  platform::writeWholeFile("a.dat", "second");
  const std::optional<platform::FileStamp> after = platform::stampOf("a.dat");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, before);
  EXPECT_FALSE(platform::stampOf("missing.dat").has_value());
}

// The digest memory relies on it: the change time moves with the content in place, whatever
// the size and modification time are put back to (where the system lets them be put back).
TEST_F(FileReaderTest, AChangeInPlaceShowsInTheStampWithSizeAndModificationTimeKept) {
  writeFile("a.dat", "first");
  const fs::file_time_type modified = fs::last_write_time("a.dat");
  const std::optional<platform::FileStamp> before = platform::stampOf("a.dat");
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any clock's tick
  {
    std::fstream file("a.dat", std::ios::in | std::ios::out | std::ios::binary);
    file.write("FIRST", 5);
  }
  fs::last_write_time("a.dat", modified);
  const std::optional<platform::FileStamp> after = platform::stampOf("a.dat");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size, before->size);
  EXPECT_NE(after->changedNs, before->changedNs);
  // Times are nanoseconds since 1970 on every system.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(std::chrono::nanoseconds(after->changedNs) - now),
            std::chrono::hours(1));
}

}  // namespace

// Room made for large pages keeps what the text held, whether the buffer grows or not; a large
// range handed as advice is only a hint and leaves the memory as it was.
TEST(LargeBuffers, ReserveLargeKeepsTheContent) {
  const std::string start = "abc" + std::string(100'000, 'x');
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{10}, std::size_t{5} << 20}) {
    std::string text = start;
    platform::reserveLarge(text, capacity);
    EXPECT_EQ(text, start) << capacity;
    EXPECT_GE(text.capacity(), capacity);
    text.append(capacity, 'y');  // the room is usable
    EXPECT_EQ(text.size(), start.size() + capacity);
    EXPECT_EQ(text.compare(0, start.size(), start), 0);
  }
  std::vector<char> plain(std::size_t{6} << 20, 'z');
  platform::preferLargePages(plain.data(), plain.size());
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 'z'), static_cast<std::ptrdiff_t>(plain.size()));
}
