// What only Windows does: files that are in use cannot be replaced.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "platform/files.h"
#include "tests/platform/platform_test_support.h"

namespace {

using namespace platformtest;

struct CloseHandleDeleter {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseHandleDeleter>;

OwnedHandle openWithSharing(const wchar_t* name, DWORD share) {
  const HANDLE handle = ::CreateFileW(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "cannot open the target";
  return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The failure names the target and says why, and no temporary stays behind. (The old content is
// checked once the holder has let go: a holder that shares nothing keeps readers out too.)
void expectInUse(const std::string& target) {
  const std::vector<std::string> before = namesIn(".");
  try {
    platform::writeWholeFile(target, "new");
    ADD_FAILURE() << "replaced a file in use";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.file(), target);
    const std::string what = error.what();
    EXPECT_NE(what.find(target), std::string::npos) << what;
    EXPECT_NE(what.find("in use"), std::string::npos) << what;
  }
  EXPECT_EQ(namesIn("."), before);
}

using InUseTest = InTempFolder;

TEST_F(InUseTest, FileHeldOpenWithoutDeleteSharingIsNotReplaced) {
  const DWORD shares[] = {0, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};
  for (const DWORD share : shares) {
    SCOPED_TRACE(share);
    writeFile("a.dat", "old");
    {
      const OwnedHandle holder = openWithSharing(L"a.dat", share);
      expectInUse("a.dat");
    }
    EXPECT_EQ(readFile("a.dat"), "old");
    platform::writeWholeFile("a.dat", "new");
    EXPECT_EQ(readFile("a.dat"), "new") << "not replaced once closed";
  }
}

TEST_F(InUseTest, RunningProgramIsNotReplaced) {
  installChild("game.exe");
  const std::string old = readFile("game.exe");
  {
    HeldChild child("game.exe", {});
    ASSERT_NE(child.waitUntilStarted(), 0u);
    expectInUse("game.exe");
    EXPECT_TRUE(child.release());
  }
  EXPECT_TRUE(readFile("game.exe") == old) << "the program file changed";
  platform::writeWholeFile("game.exe", "new");
  EXPECT_EQ(readFile("game.exe"), "new") << "not replaced once ended";
}

}  // namespace
