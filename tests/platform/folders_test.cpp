// The folders a file's name needs, made by the writer inside the game directory (the working
// directory), and never behind a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

// Every entry under `folder`, links not followed, as sorted relative names with "/" between
// their parts and a trailing "/" for a folder.
std::vector<std::string> treeOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).generic_string();
    if (entry.is_directory() && !entry.is_symlink()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The three ways of writing a file: at once, through a writer, through a kept temporary (left
// uncommitted, so that the temporary stays beside the target).
enum class Writer { Whole, Committed, Kept };

void writeWith(Writer writer, const std::string& target) {
  switch (writer) {
    case Writer::Whole:
      platform::writeWholeFile(target, "new");
      return;
    case Writer::Committed: {
      platform::WholeFile file(target);
      file.write("new", 3);
      file.commit();
      return;
    }
    case Writer::Kept: {
      platform::WholeFile file(target, platform::FileKind::Data, "cafe");
      EXPECT_TRUE(file.kept());
      file.write("new", 3);
      return;
    }
  }
}

const char* nameOf(Writer writer) {
  return writer == Writer::Whole       ? "writeWholeFile"
         : writer == Writer::Committed ? "commit"
                                       : "kept";
}

// Each case runs in a game directory of its own, "game", beside a folder "outside" that is no
// part of it.
class FoldersTest : public InTempFolder {
 protected:
  void inFreshGame() {
    fs::current_path(dir);
    fs::remove_all("game");
    fs::remove_all("outside");
    fs::create_directory("game");
    fs::create_directory("outside");
    fs::current_path("game");
  }
};

TEST_F(FoldersTest, MissingFoldersOfTheNameAreMadeForEveryWriter) {
  struct Case {
    const char* what;
    std::string target;
    std::function<void()> make;     // what the game directory holds before
    std::string written;            // where the bytes end up, relative to the game directory
    std::vector<std::string> tree;  // the game directory's folders and files afterwards
  };
  const std::vector<Case> cases = {
      {"one folder", "data/music.pak", [] {}, "data/music.pak", {"data/", "data/music.pak"}},
      {"nested folders",
       "maps/winter/frost.dat",
       [] {},
       "maps/winter/frost.dat",
       {"maps/", "maps/winter/", "maps/winter/frost.dat"}},
      {"some folders there",
       "maps/winter/deep/frost.dat",
       [] {
         fs::create_directory("maps");
         writeFile("maps/hollow.map", "map");
       },
       "maps/winter/deep/frost.dat",
       {"maps/", "maps/hollow.map", "maps/winter/", "maps/winter/deep/",
        "maps/winter/deep/frost.dat"}},
      {"empty and dot parts", "a//./b/c.dat", [] {}, "a/b/c.dat", {"a/", "a/b/", "a/b/c.dat"}},
#ifdef _WIN32
      {"backslashes", "w\\v\\u.dat", [] {}, "w/v/u.dat", {"w/", "w/v/", "w/v/u.dat"}},
#else
      // A link the player made is written through as today when every folder is there behind it.
      {"a link whose folders are there",
       "linked/inner/f.dat",
       [] {
         fs::create_directories("../outside/inner");
         fs::create_directory_symlink("../outside", "linked");
       },
       "../outside/inner/f.dat",
       {"linked"}},
#endif
  };
  for (const Writer writer : {Writer::Whole, Writer::Committed, Writer::Kept}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(writer)) + ": " + c.what);
      inFreshGame();
      c.make();
      writeWith(writer, c.target);
      std::vector<std::string> tree = c.tree;
      if (writer == Writer::Kept) {
        // The kept temporary stays beside the target, and the target is not there yet.
        const fs::path kept = fs::path(c.written).parent_path() / platform::partialFileName("cafe");
        EXPECT_EQ(readFile(kept), "new");
        if (c.written.starts_with("..")) {
          EXPECT_FALSE(fs::exists(c.written));
        } else {
          std::erase(tree, c.written);
          tree.push_back(kept.lexically_normal().generic_string());
          std::sort(tree.begin(), tree.end());
        }
      } else {
        EXPECT_EQ(readFile(c.written), "new");
      }
      EXPECT_EQ(treeOf("."), tree);
    }
  }
}

TEST_F(FoldersTest, APartThatIsNoFolderOrALinkIsAFailureNamingItAndNothingIsMade) {
  struct Case {
    const char* what;
    std::string target;
    std::function<void()> make;
    std::string named;  // the words of the failure that name the part
  };
  const std::vector<Case> cases = {
      {"a file where the first folder goes", "maps/winter/frost.dat",
       [] { writeFile("maps", "a file"); }, "maps is not a folder"},
      {"a file where a deeper folder goes", "maps/winter/frost.dat",
       [] {
         fs::create_directory("maps");
         writeFile("maps/winter", "a file");
       },
       "maps/winter is not a folder"},
#ifdef _WIN32
      {"a device name", "maps/CON/frost.dat", [] {}, "this system cannot hold a folder named CON"},
#else
      {"a link to a folder outside the game directory", "maps/winter/frost.dat",
       [] { fs::create_directory_symlink(fs::absolute("../outside"), "maps"); },
       "maps is a link, and no folder is made behind one"},
      {"a link deeper, to a folder outside", "maps/winter/deep/frost.dat",
       [] {
         fs::create_directory("maps");
         fs::create_directory_symlink("../../outside", "maps/winter");
       },
       "maps/winter is a link, and no folder is made behind one"},
      {"a dangling link", "maps/winter/frost.dat",
       [] { fs::create_directory_symlink("../outside/nowhere", "maps"); },
       "maps is a link, and no folder is made behind one"},
      {"a link to a file", "maps/frost.dat",
       [] {
         writeFile("../outside/file", "a file");
         fs::create_symlink("../outside/file", "maps");
       },
       "maps is a link, and no folder is made behind one"},
#endif
  };
  for (const Writer writer : {Writer::Whole, Writer::Committed, Writer::Kept}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(writer)) + ": " + c.what);
      inFreshGame();
      c.make();
      const std::vector<std::string> game = treeOf("."), outside = treeOf("../outside");
      try {
        writeWith(writer, c.target);
        ADD_FAILURE() << "no FileError";
      } catch (const platform::FileError& error) {
        EXPECT_EQ(error.file(), c.target);
        EXPECT_EQ(std::string(error.what()), "cannot write " + c.target + ": " + c.named);
      }
      EXPECT_EQ(treeOf("."), game);
      EXPECT_EQ(treeOf("../outside"), outside);
    }
  }
}

// Names that leave the game directory get no folders: theirs must be there.
TEST_F(FoldersTest, NamesOutsideTheGameDirectoryGetNoFolders) {
  inFreshGame();
  const std::string absolute = fs::absolute("../outside/new/a.dat").string();
  for (const std::string& target : {std::string("../outside/new/a.dat"), absolute,
                                    std::string("maps/../../outside/new/a.dat")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(platform::foldersToMake(target), std::nullopt);
    EXPECT_THROW(platform::writeWholeFile(target, "new"), platform::FileError);
    EXPECT_EQ(treeOf("../outside"), std::vector<std::string>{});
    EXPECT_EQ(treeOf("."), std::vector<std::string>{});
  }
}

// The free space of a folder the writer will make is that of the nearest folder that is there.
TEST_F(FoldersTest, DiskSpaceOfAMissingFolderIsThatOfTheNearestOneThere) {
  const std::optional<platform::DiskSpace> here = platform::diskSpace("");
  ASSERT_TRUE(here);
  for (const char* folder : {"missing/", "missing/deeper/", "missing/deeper"}) {
    SCOPED_TRACE(folder);
    const std::optional<platform::DiskSpace> space = platform::diskSpace(folder);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->capacity, here->capacity);
  }
  EXPECT_FALSE(fs::exists("missing"));
}

}  // namespace
