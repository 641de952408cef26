// Files written whole and the leftover sweep, on every system.
#include "platform/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/reading.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

using WholeFileTest = InTempFolder;

// The cases share one temporary folder, so each begins by resetting it. Both the working directory
// and "game" are listed afterwards, so a temporary left beside either kind of target shows up as
// an extra name.
TEST_F(WholeFileTest, TargetGetsTheNewBytesAndNoTemporaryStays) {
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> old;  // none: no target yet
    std::string bytes;
  };
  // The binary case gives its length, 6, because a string built from the bare literal would end at
  // the leading NUL and hold nothing.
  const Case cases[] = {
      {"new file", "a.dat", std::nullopt, "new content"},
      {"longer old content", "a.dat", std::string(10000, 'o'), "short"},
      {"shorter old content", "a.dat", "old", "new content"},
      {"no bytes", "a.dat", "old", ""},
      {"binary bytes", "a.dat", "old", std::string("\0\r\n\x1a\xff\n", 6)},
      {"in a folder", "game/a.dat", "old", "new"},
#ifdef _WIN32
      {"in a folder, backslash", "game\\a.dat", "old", "new"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("game");
    fs::remove("a.dat");
    fs::create_directory("game");
    // This tests whether there is an old content, not whether it is empty; with nullopt the target
    // does not exist when the writer starts.
    if (c.old) writeFile(c.target, *c.old);

    platform::writeWholeFile(c.target, c.bytes);

    EXPECT_EQ(readFile(c.target), c.bytes);
    EXPECT_EQ(namesIn("."), (c.target == "a.dat" ? std::vector<std::string>{"a.dat", "game"}
                                                 : std::vector<std::string>{"game"}));
    EXPECT_EQ(namesIn("game"), (c.target == "a.dat" ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"a.dat"}));
  }
}

TEST_F(WholeFileTest, MappedForWritingTheViewIsTheContentAtCommit) {
  writeFile("a.dat", "old");
  {
    platform::WholeFile file("a.dat");
    // Mapping sets the size of the file at once: size() is already 300000 with no call to write().
    platform::MappedOutput view = file.mapForWriting(300000);
    ASSERT_EQ(view.size(), 300000U);
    // Each byte is its index modulo 256.
    for (std::size_t i = 0; i < view.size(); ++i) view.data()[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(file.size(), 300000U);
    view = platform::MappedOutput();  // unmapped before the commit
    file.commit();
  }
  const std::string bytes = readFile("a.dat");
  ASSERT_EQ(bytes.size(), 300000U);
  // 299999 modulo 256 is 223, so this last byte shows that the mapping reached the very end of the
  // file.
  EXPECT_EQ(static_cast<unsigned char>(bytes[299999]), static_cast<unsigned char>(299999));
  {
    platform::WholeFile empty("b.dat");
    // An empty mapping has no view, hence the null pointer, yet the commit still has to produce an
    // empty file.
    EXPECT_EQ(empty.mapForWriting(0).data(), nullptr);
    empty.commit();
  }
  EXPECT_EQ(readFile("b.dat"), "");
  // Mapping and write() do not mix: after one written byte the request to map is refused with a
  // FileError. This writer is never committed.
  platform::WholeFile written("c.dat");
  written.write("x", 1);
  EXPECT_THROW(written.mapForWriting(10), platform::FileError);
}

// The same text goes through both kinds. Line ends are converted for Text on Windows, while Data
// must come back byte for byte on each system.
TEST_F(WholeFileTest, TextIsStoredWithTheSystemsLineEnds) {
  platform::writeWholeFile("list.txt", "a,b\nc\n", platform::FileKind::Text);
  platform::writeWholeFile("data.bin", "a,b\nc\n", platform::FileKind::Data);
#if defined(_WIN32)
  EXPECT_EQ(readFile("list.txt"), "a,b\r\nc\r\n");
#else
  EXPECT_EQ(readFile("list.txt"), "a,b\nc\n");
#endif
  EXPECT_EQ(readFile("data.bin"), "a,b\nc\n");
}

TEST_F(WholeFileTest, PiecesArriveInOrderAndOnlyAtCommit) {
  writeFile("a.dat", "old");
  std::string expected;
  {
    platform::WholeFile file("a.dat");
    for (int i = 0; i < 6; ++i) {
      // Sizes grow sixteenfold, from 1 byte to 1048576, each piece with its own letter from a to
      // f. Together they make 1118481 bytes, so small writes and very large ones follow each other
      // in one file.
      const std::string piece(std::size_t{1} << (i * 4), static_cast<char>('a' + i));
      file.write(piece.data(), piece.size());
      expected += piece;
    }
    // The writer is still open here with all six pieces handed over, and a reader of the target
    // must still get the old content.
    EXPECT_EQ(readFile("a.dat"), "old") << "the target changed before commit";
    file.commit();
    // The writer still tells the temporary's name after the commit, but nothing stands under it
    // any more.
    EXPECT_FALSE(fs::exists(file.temporaryName()));
  }
  const std::string written = readFile("a.dat");
  EXPECT_EQ(written.size(), expected.size());
  // Comparing to a bool keeps a mismatch from printing two strings of over a megabyte each.
  EXPECT_TRUE(written == expected) << "the pieces are not in order";
}

TEST_F(WholeFileTest, TemporaryIsBesideTheTargetAndNamesThisProcess) {
  fs::create_directory("game");
  platform::WholeFile file("game/a.dat");
  // The expected name is the target's folder, the prefix, the process id, a dash, a serial number
  // and the suffix. The sweep tests below rely on the same form to tell whose temporary a file is.
  const std::string prefix = "game/" + std::string(platform::TEMPORARY_PREFIX) +
                             std::to_string(platform::currentProcessId()) + "-";
  EXPECT_TRUE(file.temporaryName().starts_with(prefix)) << file.temporaryName();
  EXPECT_TRUE(file.temporaryName().ends_with(platform::TEMPORARY_SUFFIX)) << file.temporaryName();
  // The temporary is there from construction on, before anything is written.
  EXPECT_TRUE(fs::exists(file.temporaryName()));
}

// Leaving the block destroys the writer without a commit, which must remove its temporary and
// leave the target alone.
TEST_F(WholeFileTest, UncommittedWriterLeavesTheOldContentAndNoTemporary) {
  writeFile("a.dat", "old");
  {
    platform::WholeFile file("a.dat");
    file.write("new", 3);
  }
  EXPECT_EQ(readFile("a.dat"), "old");
  EXPECT_EQ(namesIn("."), std::vector<std::string>{"a.dat"});
}

// Names that are already taken when the writer comes to them, at the very names its next
// temporaries would get.
TEST_F(WholeFileTest, PlantedNamesAtTheTemporarysNameAreNotWrittenThrough) {
  writeFile("victim", "victim");
  struct Plant {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;  // what the planted name or what it points to still holds
    fs::path check;        // empty: the planted name itself
  };
  const std::vector<Plant> plants = {
      {"regular file", [](const fs::path& p) { writeFile(p, "planted"); }, "planted", {}},
#ifndef _WIN32
      {"link to a file", [](const fs::path& p) { fs::create_symlink("victim", p); }, "victim",
       "victim"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, "", {}},
#endif
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "", {}},
  };
  // The serial that the next writer in this process will try first. The test counts on serials
  // rising by one from writer to writer.
  unsigned next = 0;
  {
    platform::WholeFile probe("a.dat");
    const std::string name = probe.temporaryName();
    // What follows the last dash is the serial and then the suffix; stoul stops at the first
    // character that is no digit, so the suffix need not be cut off. If the probe got serial 7,
    // next is 8.
    const std::string serial = name.substr(name.rfind('-') + 1);
    next = static_cast<unsigned>(std::stoul(serial)) + 1;
  }
  std::vector<fs::path> planted;
  for (std::size_t i = 0; i < plants.size(); ++i) {
    // One plant for each following serial: with next at 8, the four plants on POSIX take 8 to 11,
    // and the writer has to get past all of them.
    planted.push_back(std::string(platform::TEMPORARY_PREFIX) +
                      std::to_string(platform::currentProcessId()) + "-" +
                      std::to_string(next + i) + std::string(platform::TEMPORARY_SUFFIX));
    plants[i].make(planted.back());
  }

  platform::writeWholeFile("a.dat", "new");

  EXPECT_EQ(readFile("a.dat"), "new");
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i].what);
    // symlink_status looks at the planted name itself. Plain exists would follow the dangling link
    // and report it as gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted[i])));
    const fs::path check = plants[i].check.empty() ? planted[i] : plants[i].check;
    // Folders and the dangling link have no content to compare, so they are skipped here.
    if (fs::is_regular_file(check)) {
      EXPECT_EQ(readFile(check), plants[i].expected);
    }
    // Opening the dangling link for writing would have created the file it points to, so that file
    // must still be missing.
    if (plants[i].what == std::string("dangling link")) {
      EXPECT_FALSE(fs::exists("nowhere"));
    }
  }
}

TEST_F(WholeFileTest, FailuresNameTheTargetAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string target;
    std::function<void()> make;
    std::function<void()> verify;
  };
  const Case cases[] = {
      {"the target is a folder", "a.dat",
       [] {
         fs::create_directory("a.dat");
         writeFile("a.dat/inside", "kept");
       },
       [] { EXPECT_EQ(readFile("a.dat/inside"), "kept"); }},
#ifdef _WIN32
      {"the name is no UTF-8", "a\xff.dat", [] {}, [] {}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("a.dat");
    c.make();
    // Taken after make(), so that the folder the case sets up counts as present and a temporary
    // left by the failed write is the difference that would show.
    const std::vector<std::string> before = namesIn(".");
    try {
      platform::writeWholeFile(c.target, "new");
      ADD_FAILURE() << "no FileError";
    } catch (const platform::FileError& error) {
      // The error carries the target's name as the caller gave it, not the name of the temporary
      // that was being written.
      EXPECT_EQ(error.file(), c.target);
      EXPECT_NE(std::string(error.what()).find(c.target), std::string::npos) << error.what();
    }
    EXPECT_EQ(namesIn("."), before);
    c.verify();
  }
}

#ifndef _WIN32
TEST_F(WholeFileTest, NewFilesGetTheirKindsModeAndReplacedFilesKeepTheirOwn) {
  // Reduced to the permission bits, so that the values compare directly with combinations of
  // fs::perms.
  const auto mode = [](const char* name) {
    return fs::status(name).permissions() & fs::perms::mask;
  };
  const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  platform::writeWholeFile("data", "x");
  platform::writeWholeFile("program", "x", platform::FileKind::Program);
  // The umask of the test run also shapes a new file's mode. Hence data is checked for having no
  // execute bit at all, and the program for its owner's bit alone, as a umask may take away the
  // others.
  EXPECT_EQ(mode("data") & exec, fs::perms::none);
  EXPECT_EQ(mode("program") & fs::perms::owner_exec, fs::perms::owner_exec);

  // A new Data file gets no execute bit, so finding owner_exec after the second write shows that
  // the mode came from the replaced file and not from the kind.
  fs::permissions("data", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  platform::writeWholeFile("data", "y");
  EXPECT_EQ(mode("data"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  // The reverse case: a read-only program is still replaced, and its new version gets neither the
  // write nor the execute bit.
  fs::permissions("program", fs::perms::owner_read);
  platform::writeWholeFile("program", "y", platform::FileKind::Program);
  EXPECT_EQ(mode("program"), fs::perms::owner_read);
}
#endif

// A time given to the temporary is the placed file's modification time, to the microsecond.
TEST_F(WholeFileTest, ModificationTimeGivenBeforeCommitIsTheTargets) {
  // 2001-09-09T01:46:40.123456Z, and the year 1969 (before the epoch).
  for (const std::int64_t time :
       {std::int64_t{1'000'000'000'123'456'000}, std::int64_t{-1'500'000'000}}) {
    SCOPED_TRACE(time);
    platform::WholeFile file("a.dat");
    file.write("bytes", 5);
    // Set after the last write, because writing again would move the modification time to the
    // present. The negative value is one and a half seconds before the epoch, which a time of
    // whole seconds plus nanoseconds holds as -2 s and 500000000 ns.
    ASSERT_TRUE(file.setModified(time));
    file.commit();
    const std::optional<platform::FileStamp> stamp = platform::stampOf("a.dat");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->modifiedNs, time);
  }
}

// A kept temporary outlives its writer, and the next writer of its tag goes on at its end.
TEST_F(WholeFileTest, KeptTemporaryIsContinuedByTheNextWriterOfItsTag) {
  writeFile("a.dat", "old");
  fs::create_directory("game");
  for (const std::string target : {"a.dat", "game/b.dat"}) {
    SCOPED_TRACE(target);
    // The kept name is made from the target's folder and the tag, not from the target's own name.
    // The next writer must therefore be given the same folder and tag to find it.
    const std::string kept = platform::folderOf(target) + platform::partialFileName("0123abcd");
    {
      // This writer goes out of scope uncommitted, yet its six bytes stay, unlike the temporary of
      // a writer without a tag.
      platform::WholeFile first(target, platform::FileKind::Data, "0123abcd");
      EXPECT_EQ(first.temporaryName(), kept);
      EXPECT_EQ(first.size(), 0u);
      first.write("hello ", 6);
      EXPECT_EQ(first.size(), 6u);
    }
    EXPECT_EQ(readFile(kept), "hello ");
    {
      platform::WholeFile second(target, platform::FileKind::Data, "0123abcd");
      // The size starts at the six bytes already held, and the write below is added behind them.
      EXPECT_EQ(second.size(), 6u);
      // What it holds can be read by its name meanwhile: the download continuing it digests that.
      std::optional<platform::FileReader> reader = platform::FileReader::open(kept);
      ASSERT_TRUE(reader.has_value());
      std::string held(8, '\0');
      // The buffer has room for eight bytes, more than the file should hold, so surplus content
      // would show; resizing to the count read cuts the unused rest.
      held.resize(reader->read(held.data(), held.size()));
      EXPECT_EQ(held, "hello ");
      second.write("world", 5);
      second.commit();
    }
    EXPECT_EQ(readFile(target), "hello world");
    EXPECT_FALSE(fs::exists(kept));
  }
  {
    // restart() empties the temporary but leaves the writer usable. discard() is what removes it:
    // without that call a tagged temporary would outlive the block and appear in the listing
    // below.
    platform::WholeFile other("a.dat", platform::FileKind::Data, "ffff");
    other.write("stale", 5);
    other.restart();
    EXPECT_EQ(other.size(), 0u);
    other.write("x", 1);
    other.discard();
  }
  EXPECT_EQ(readFile("a.dat"), "hello world");
  EXPECT_EQ(namesIn("."), (std::vector<std::string>{"a.dat", "game"}));
}

// Whatever stands under a kept temporary's name and is not a download of ours (a link of any
// kind, a folder, a file of another user) is never written through: it goes, and the download
// starts afresh; what cannot go is left alone, and the writer takes an ordinary temporary.
TEST_F(WholeFileTest, KeptTemporaryIsNeverWrittenThroughALinkOrIntoAFolder) {
  const std::string kept = platform::partialFileName("beef");
  const struct {
    const char* label;
    std::function<bool()> plant;  // false: it cannot be made here
    bool removable;  // otherwise it stays as it was and the writer's temporary is an ordinary one
  } plants[] = {
#ifndef _WIN32
      {"LinkToAFile",
       [&] {
         fs::create_symlink("victim", kept);
         return true;
       },
       true},
      {"DanglingLink",
       [&] {
         fs::create_symlink("nowhere", kept);
         return true;
       },
       true},
      // Only where this process may give a file away (as root).
      {"FileOfAnotherUser",
       [&] {
         writeFile(kept, "theirs");
         return ::geteuid() == 0 && ::chown(kept.c_str(), 65534, 65534) == 0;
       },
       true},
#endif
      {"HardLinkToAFile",
       [&] {
         fs::create_hard_link("victim", kept);
         return true;
       },
       true},
      {"EmptyFolder", [&] { return fs::create_directory(kept); }, true},
      {"FolderWithAFile",
       [&] {
         fs::create_directory(kept);
         writeFile(kept + "/inside", "inside");
         return true;
       },
       false},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.label);
    // Written anew before each plant, because the links point to it and a hard link needs an
    // existing file.
    writeFile("victim", "victim");
    // The file of another user is already written when chown turns out to be impossible, so it has
    // to be cleared before the next case.
    if (!p.plant()) {
      fs::remove_all(kept);
      continue;
    }
    {
      platform::WholeFile writer("a.dat", platform::FileKind::Data, "beef");
      // Zero even where the planted file had content: a size of 6 would mean that "theirs" or
      // "victim" is being continued as a download.
      EXPECT_EQ(writer.size(), 0u);
      EXPECT_EQ(writer.kept(), p.removable);
      EXPECT_EQ(writer.temporaryName() == kept, p.removable);
      writer.write("new", 3);
    }
    // The hard link is the telling case: it shares its content with victim, so truncating or
    // writing it in place would change victim too.
    EXPECT_EQ(readFile("victim"), "victim");
    if (p.removable) {
      EXPECT_EQ(readFile(kept), "new");
    } else {
      EXPECT_EQ(readFile(kept + "/inside"), "inside");
      // The writer fell back to an ordinary temporary, which went with it as nothing was
      // committed; the planted folder and victim are all that remain.
      EXPECT_EQ(namesIn("."), (std::vector<std::string>{kept, "victim"}));
    }
    fs::remove_all(kept);
  }
}

using SweepTest = InTempFolder;

// Kept temporaries go when their tag is no longer wanted, or when they are no regular file;
// without a judge of tags, every regular one stays.
TEST_F(SweepTest, RemovesKeptTemporariesOfUnwantedTagsAndNonFiles) {
  const std::string wanted = platform::partialFileName("aaaa");
  const std::string unwanted = platform::partialFileName("bbbb");
  const auto plant = [&] {
    writeFile(wanted, "w");
    writeFile(unwanted, "u");
  };
  plant();
  platform::sweepLeftovers("");
  EXPECT_TRUE(fs::exists(wanted));
  EXPECT_TRUE(fs::exists(unwanted));

  // The judge is given the bare tag, "aaaa" or "bbbb", as it was passed to partialFileName, not
  // the whole file name.
  platform::sweepLeftovers("", [](std::string_view tag) { return tag == "aaaa"; });
  EXPECT_TRUE(fs::exists(wanted));
  EXPECT_FALSE(fs::exists(unwanted));
#ifndef _WIN32
  fs::remove(wanted);
  fs::create_symlink("victim", wanted);
  writeFile("victim", "victim");
  // This judge wants each tag, so the link can go only for being no regular file. The file it
  // points to must survive.
  platform::sweepLeftovers("", [](std::string_view) { return true; });
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  EXPECT_EQ(readFile("victim"), "victim");
#endif
}

TEST_F(SweepTest, RemovesDeadProcessesTemporariesOnly) {
  // A process that has certainly ended: the client, run to its end.
  installChild("client.bin");
  ASSERT_TRUE(platform::runProgram("client.bin", {}));
  const platform::ProcessId dead = recordedPid();
  // The system may give the number of an ended process to a new one; the test stops here then,
  // since its expectations would not hold.
  ASSERT_FALSE(platform::processExists(dead));
  // The first run's files, its process id among them, would otherwise still be there when the
  // second client starts.
  clearRecords();
  // Kept running through all the sweeps below, so that its id belongs to a living process other
  // than this one.
  HeldChild live("client.bin", {});
  const platform::ProcessId running = live.waitUntilStarted();
  ASSERT_NE(running, 0u);

  const auto temporary = [](platform::ProcessId owner, const std::string& serial) {
    return std::string(platform::TEMPORARY_PREFIX) + std::to_string(owner) + "-" + serial +
           std::string(platform::TEMPORARY_SUFFIX);
  };
  const std::string d = std::to_string(dead);
  struct Planted {
    std::string name;
    bool removed;
  };
  // A name counts as a writer's only if both numbers are written as a writer would: "00" and a
  // process id with a leading zero are refused, as are a letter, an empty serial or a missing one.
  const std::vector<Planted> files = {
      {temporary(dead, "0"), true},
      {temporary(dead, "17"), true},
      {temporary(running, "0"), false},
      {temporary(platform::currentProcessId(), "0"), false},
      // Not names a writer makes, so somebody else's files.
      {temporary(dead, "0") + ".part", false},
      {"x" + temporary(dead, "0"), false},
      {temporary(dead, "00"), false},
      {temporary(dead, "a"), false},
      {temporary(dead, ""), false},
      {std::string(platform::TEMPORARY_PREFIX) + "0" + d + "-1" +
           std::string(platform::TEMPORARY_SUFFIX),
       false},
      {std::string(platform::TEMPORARY_PREFIX) + d + std::string(platform::TEMPORARY_SUFFIX),
       false},
  };
  // The empty name means the working directory; the other two are the same folder with and without
  // the final slash.
  const char* const folders[] = {"", "game", "game/"};
  for (const char* folder : folders) {
    SCOPED_TRACE(std::string("folder \"") + folder + "\"");
    const fs::path place = *folder == '\0' ? fs::path(".") : fs::path("game");
    fs::create_directories(place);
    for (const Planted& file : files) writeFile(place / file.name, "x");
    // On the third round this folder is still there from the second, which create_directory
    // accepts without an error.
    fs::create_directory(place / temporary(dead, "5"));  // a folder under such a name stays

    platform::sweepLeftovers(folder);

    for (const Planted& file : files) {
      // The two must differ: a file marked as removed may not exist, and one not marked must.
      EXPECT_NE(fs::exists(place / file.name), file.removed) << file.name;
    }
    EXPECT_TRUE(fs::is_directory(place / temporary(dead, "5")));
    // Clears the survivors for the next round; removing a name that the sweep already took is no
    // error.
    for (const Planted& file : files) fs::remove(place / file.name);
  }
  EXPECT_TRUE(live.release());
}

TEST_F(SweepTest, MissingFolderIsNoFailure) {
  EXPECT_NO_THROW(platform::sweepLeftovers("missing"));
}

}  // namespace
