// Loading the server list into the registry window: public list, private list, fallback.
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "pullkit/pullkit.h"
#include "registry/server_list.h"
#include "tests/registry/gui_support.h"

namespace registrytest {
namespace {

namespace fs = std::filesystem;
using registry::ServerEntry;
using testsupport::readFile;
using testsupport::writeFile;
using Rows = std::vector<std::string>;

// Brightwater's last three fields are all different, so that fields read in the wrong order would
// show.
const std::string PUBLIC_LIST = "0,Ashen Vale,10.0.0.1,0,0,1\n0,Brightwater,10.0.0.2,5,6,7\n";
const std::string PRIVATE_LIST = "0,My Server,192.168.1.9,0,0,1\n";

// Finds the window among the toolkit's top-level windows, for checks that run in a dialog callback
// while open() has not returned yet. Gives null when there is none.
registry::MainWindow* registryWindow() {
  for (wxWindow* window : wxTopLevelWindows) {
    if (auto* found = dynamic_cast<registry::MainWindow*>(window)) return found;
  }
  return nullptr;
}

using NewServers = RegistryTest;

// "Other Server..." is a row without an entry: three entries give four rows. The private servers
// keep their own file, and servers.dat holds just what was served.
TEST_F(NewServers, PublicThenPrivateThenOtherServer) {
  serve(PUBLIC_LIST);
  writeFile("customservers.ini", PRIVATE_LIST);
  EXPECT_NO_DIALOG(open());

  EXPECT_EQ(window().server_list(),
            (std::vector<ServerEntry>{{"0", "Ashen Vale", "10.0.0.1", "0", "0", "1"},
                                      {"0", "Brightwater", "10.0.0.2", "5", "6", "7"},
                                      {"0", "My Server", "192.168.1.9", "0", "0", "1"}}));
  EXPECT_EQ(rows(), (Rows{"Ashen Vale", "Brightwater", "My Server", "Other Server..."}));
  EXPECT_EQ(window().listbox()->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);
  EXPECT_EQ(lastAgent(), "Melvar1.0");
  EXPECT_EQ(readFile("customservers.ini"), PRIVATE_LIST);
}

TEST_F(NewServers, KeepsWhiteSpaceNextToCommasAndExtraFields) {
  serve(" \t0, Spaced Name ,10.0.0.3 ,0,0,1,seven,eight \r\n");
  EXPECT_NO_DIALOG(open());
  EXPECT_EQ(window().server_list(), (std::vector<ServerEntry>{{"0", " Spaced Name ", "10.0.0.3 ", "0",
                                                          "0", "1", "seven", "eight"}}));
  EXPECT_EQ(rows(), (Rows{" Spaced Name ", "Other Server..."}));
}

// The empty line and the one without a comma become entries too. Were they skipped in only one of
// the two lists, every later row would start the wrong server. The single byte e9, not valid UTF-8
// here, is shown as the letter é.
TEST_F(NewServers, LinesWithoutCommaKeepEveryRowOnItsEntry) {
  serve("0,Ashen Vale,10.0.0.1,0,0,1\n\n<h1>Moved</h1>\n0,Caf\xe9,10.0.0.4,0,0,1\n");
  EXPECT_NO_DIALOG(open());
  ASSERT_EQ(window().server_list().size(), 4u);
  EXPECT_EQ(rows(), (Rows{"Ashen Vale", "", "<h1>Moved</h1>", "Caf\xc3\xa9", "Other Server..."}));
}

TEST_F(NewServers, ReloadReplacesTheListAndClearsTheSelection) {
  serve(PUBLIC_LIST);
  writeFile("customservers.ini", PRIVATE_LIST);
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(1);
  EXPECT_NO_DIALOG(window().NewServers());
  EXPECT_EQ(rows(), (Rows{"Ashen Vale", "Brightwater", "My Server", "Other Server..."}));
  // Three entries, not six: a reload replaces the entries instead of adding to them.
  EXPECT_EQ(window().server_list().size(), 3u);
  EXPECT_EQ(window().listbox()->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(requests(), 2);
}

// The only source answers 404, yet its body is stored and listed without a notice.
TEST_F(NewServers, ErrorPageIsStoredAndReadAsTheList) {
  serve(PUBLIC_LIST, 404);
  EXPECT_NO_DIALOG(open());
  EXPECT_EQ(rows(), (Rows{"Ashen Vale", "Brightwater", "Other Server..."}));
  EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);
}

// An empty answer counts as a list that loaded: it replaces the stored copy, and neither the
// notice nor the default entry appears.
TEST_F(NewServers, EmptyAnswerListsOnlyPrivateServers) {
  writeFile("servers.dat", PUBLIC_LIST);
  writeFile("customservers.ini", PRIVATE_LIST);
  serve("");
  EXPECT_NO_DIALOG(open());
  EXPECT_EQ(rows(), (Rows{"My Server", "Other Server..."}));
  EXPECT_EQ(readFile("servers.dat"), "");
}

TEST_F(NewServers, UnreachableServerGivesTheDefaultEntryAndLeavesTheOldCopy) {
  breakUpdateServer();
  writeFile("servers.dat", PUBLIC_LIST);
  writeFile("customservers.ini", PRIVATE_LIST);
  bool checkedWhileShown = false;
  // The callback runs while the notice is up. The window is already shown by then but has no rows
  // yet: the default entry is filled in only after the notice is closed.
  wxTEST_DIALOG(open(), ExpectNotice(registry::LIST_FAILED_MESSAGE, [&] {
                  registry::MainWindow* shown = registryWindow();
                  ASSERT_NE(shown, nullptr);
                  EXPECT_TRUE(shown->IsShown());
                  EXPECT_EQ(shown->listbox()->GetCount(), 0u);
                  // Set last, because a failed ASSERT_NE leaves only the callback. The check after
                  // the dialog shows that the callback ran to its end.
                  checkedWhileShown = true;
                }));
  EXPECT_TRUE(checkedWhileShown);
  EXPECT_EQ(window().server_list(),
            (std::vector<ServerEntry>{{"0", "Corvin Hollow", "127.0.0.1", "?", "?", "1"},
                                      {"0", "My Server", "192.168.1.9", "0", "0", "1"}}));
  EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "My Server", "Other Server..."}));
  EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);

  // Every failed load says so again.
  wxTEST_DIALOG(window().NewServers(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
  EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "My Server", "Other Server..."}));
}

TEST_F(NewServers, ListThatCannotBeStoredGivesTheDefaultEntry) {
  serve(PUBLIC_LIST);
  // A directory that is not empty takes the name servers.dat, so no file can be put there. The one
  // request shows that the list was fetched and only storing it failed.
  fs::create_directories("servers.dat/inside");
  wxTEST_DIALOG(open(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
  EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "Other Server..."}));
  EXPECT_EQ(requests(), 1);
}

TEST_F(NewServers, OversizedListGivesTheDefaultEntryAndLeavesTheOldCopy) {
  struct Case {
    const char* label;
    std::size_t bytes;
    std::size_t entries;
  };
  // The served list has 57 bytes in two lines. The first case breaks only the limit of 40 bytes,
  // with 100 lines allowed; the second only the limit of one line, with 1048576 bytes allowed.
  const Case cases[] = {{"TooManyBytes", 40, 100}, {"TooManyLines", 1 << 20, 1}};
  serve(PUBLIC_LIST);
  EXPECT_NO_DIALOG(open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings.limits.serverListBytes = c.bytes;
    settings.limits.serverListEntries = c.entries;
    // Written anew in each round, since open() stored the served list and each case has to start
    // from a known old copy.
    writeFile("servers.dat", "0,Old,10.0.0.9,0,0,1\n");
    wxTEST_DIALOG(window().NewServers(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
    EXPECT_EQ(rows(), (Rows{"Corvin Hollow", "Other Server..."}));
    // Refused before anything is stored: the old copy stays byte for byte.
    EXPECT_EQ(readFile("servers.dat"), "0,Old,10.0.0.9,0,0,1\n");
  }
}

// Too long a private list is cut, not refused as a public one is: with a limit of 2 the third
// server is left out and no notice appears. The empty public list leaves only private rows.
TEST_F(NewServers, PrivateListPastItsBoundKeepsTheEntriesBeforeIt) {
  settings.limits.serverListEntries = 2;
  writeFile("customservers.ini", "0,One,1.1.1.1,0,0,1\n0,Two,2.2.2.2,0,0,1\n0,Three,3.3.3.3,0,0,1\n");
  serve("");
  EXPECT_NO_DIALOG(open());
  EXPECT_EQ(rows(), (Rows{"One", "Two", "Other Server..."}));
}

TEST_F(NewServers, TwoLoadsAtOnceBothSucceed) {
  serve(PUBLIC_LIST);
  // Calls the loader without the window, since toolkit windows belong to the main thread. A wrong
  // count is thrown, so that either thread reports it the same way.
  auto load = [this] {
    for (int i = 0; i < 20; ++i) {
      std::vector<ServerEntry> entries;
      registry::appendPublicServers(settings, entries);
      if (entries.size() != 2) throw std::runtime_error("wrong list");
    }
  };
  std::exception_ptr failure;
  std::thread other([&] {
    try {
      load();
    } catch (...) {
      // An exception leaving the thread's function would end the whole process, so it is kept here
      // and looked at only after join().
      failure = std::current_exception();
    }
  });
  EXPECT_NO_THROW(load());
  other.join();
  EXPECT_FALSE(failure) << "the other load failed";
  EXPECT_EQ(readFile("servers.dat"), PUBLIC_LIST);
  // Only servers.dat may be left in the directory: forty loads from two threads leave no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace registrytest
