// The registry window: layout, Connect, Refresh, Options and the launch of the game client.
#include <wx/statusbr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/registry/gui_support.h"

namespace registrytest {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;
using Rows = std::vector<std::string>;
using Arguments = std::vector<std::string>;

// The second address holds a space, so a test can see that it reaches the client as one argument.
// The last fields, 1 and 7, differ so that the arguments tell which row was started.
const std::string PUBLIC_LIST = "0,Ashen Vale,10.0.0.1,0,0,1\n0,Brightwater,10.0.0.2 x,5,6,7\n";
// Positions in window().buttons(), in the order whose labels ControlsAsLaidOut checks.
constexpr int CONNECT = 0, REFRESH = 1, OPTIONS = 2;

// Serves two public servers before each test but leaves open() to the test, since many first
// install a client, serve another list or break the server. After a plain open() rows 0 and 1 are
// the servers and row 2 is "Other Server...".
class RegistryWindow : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    serve(PUBLIC_LIST);
  }
  // The row of "Other Server...", which follows the listed servers: 2 with the fixture's list, 3
  // once a private server is added. GetCount() is unsigned, so the cast comes before the
  // subtraction; an empty list gives -1, not a huge row.
  int lastRow() { return static_cast<int>(window().listbox()->GetCount()) - 1; }
};

// Handles events until `done` holds or a few seconds have passed.
template <typename Condition>
bool pumpUntil(Condition done) {
  // A steady clock, so that setting the system time neither cuts the wait short nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // With true, a call made while events are already being yielded returns quietly instead of
    // raising an assertion.
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Handles whatever events have come in, as the event loop does after a handler returns.
void handleEvents() {
  // Twenty rounds with 10 ms between them, so at least 200 ms. There is no condition to wait for,
  // because the caller checks that nothing changes.
  for (int round = 0; round < 20; ++round) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(RegistryWindow, ControlsAsLaidOut) {
  EXPECT_NO_DIALOG(open());
  const auto& buttons = window().buttons();
  EXPECT_EQ(buttons[0]->GetLabel(), "&Connect");
  EXPECT_EQ(buttons[1]->GetLabel(), "&Refresh");
  EXPECT_EQ(buttons[2]->GetLabel(), "&Options");
  ASSERT_NE(window().GetStatusBar(), nullptr);
  EXPECT_EQ(window().GetStatusBar()->GetFieldsCount(), 1);
  EXPECT_EQ(window().GetStatusBar()->GetStatusText(), "");
  EXPECT_TRUE(window().IsShown());
  // Connect works on one row; GetSelection() is meant for lists with single selection.
  EXPECT_FALSE(window().listbox()->HasMultipleSelection());
  EXPECT_EQ(window().GetTitle(), "Brannix Registry");
}

TEST_F(RegistryWindow, ListTakesTheExtraHeightAndButtonsShareTheWidth) {
  EXPECT_NO_DIALOG(open());
  // Both sizes are taken before the list changes, as the measure for what must stay the same
  // later.
  const wxSize fitted = window().GetSize();
  const int buttonHeight = window().buttons()[0]->GetSize().GetHeight();

  // Loading a list of long names does not fit the window again.
  serve("0," + std::string(200, 'W') + ",10.0.0.1,0,0,1\n");
  EXPECT_NO_DIALOG(window().NewServers());
  EXPECT_EQ(window().GetSize(), fitted);

  const wxSize larger(fitted.GetWidth() + 301, fitted.GetHeight() + 250);
  window().SetSize(larger);
  // A window manager may apply the size later, and the layout follows it. Waiting for the frame
  // alone could measure the children at their old places, so the list's width is awaited too.
  ASSERT_TRUE(pumpUntil([&] {
    return window().GetSize() == larger &&
           window().listbox()->GetSize().GetWidth() == window().GetClientSize().GetWidth();
  })) << "the window did not take the new size";

  const wxSize client = window().GetClientSize();
  const wxRect list = window().listbox()->GetRect();
  EXPECT_EQ(list.GetPosition(), wxPoint(0, 0));
  EXPECT_EQ(list.GetWidth(), client.GetWidth());
  EXPECT_EQ(list.GetHeight(), client.GetHeight() - buttonHeight);
  // Where the next button has to begin. Each width may be a pixel off a third, as in 133, 133 and
  // 134 for 400, but the running sum allows neither gap nor overlap and has to end at the client
  // width.
  int x = 0;
  for (wxButton* button : window().buttons()) {
    const wxRect rect = button->GetRect();
    EXPECT_EQ(rect.GetX(), x);
    // GetBottom() is the last pixel row inside the list: a list 200 high at 0 ends at 199, and the
    // buttons begin at 200.
    EXPECT_EQ(rect.GetY(), list.GetBottom() + 1);
    EXPECT_EQ(rect.GetHeight(), buttonHeight);
    EXPECT_NEAR(rect.GetWidth(), client.GetWidth() / 3, 1);
    x += rect.GetWidth();
  }
  EXPECT_EQ(x, client.GetWidth());
}

// Row 1 is Brightwater. Of its six fields the client gets the third, the address with its space
// kept, and the sixth, 7, after the fixed "mcache". The selection outlives the launch here, unlike
// after "Other Server...".
TEST_F(RegistryWindow, ConnectStartsTheClientAgainstTheSelectedServer) {
  installClient();
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(1);
  EXPECT_NO_DIALOG(click(CONNECT));
  EXPECT_EQ(clientArguments(), (Arguments{"mcache", "10.0.0.2 x", "7"}));
  EXPECT_TRUE(window().IsShown());
  EXPECT_EQ(window().listbox()->GetSelection(), 1);
}

// With the update server broken the built-in entry takes row 0, and its address and last field are
// passed on like those of a served one. open() has to expect the notice of the failed load.
TEST_F(RegistryWindow, ConnectOnTheDefaultEntry) {
  installClient();
  breakUpdateServer();
  wxTEST_DIALOG(open(), ExpectNotice(registry::LIST_FAILED_MESSAGE));
  window().listbox()->SetSelection(0);
  EXPECT_NO_DIALOG(click(CONNECT));
  EXPECT_EQ(clientArguments(), (Arguments{"mcache", "127.0.0.1", "1"}));
}

TEST_F(RegistryWindow, ConnectWithoutSelectionDoesNothing) {
  installClient();
  EXPECT_NO_DIALOG(open());

  EXPECT_NO_DIALOG(click(CONNECT));
  EXPECT_EQ(clientArguments(), std::nullopt);
  // The one request is the load by open(): Connect did not reload the list either.
  EXPECT_EQ(requests(), 1);
}

TEST_F(RegistryWindow, ConnectOnAnEntryThatCannotBeStartedTellsTheUser) {
  installClient();
  // Four rows that cannot be started: one with five fields instead of six, one without a comma,
  // one whose address begins with "-" and one whose last field does. They are still listed; the
  // refusal comes only at Connect.
  serve("0,Ashen Vale,10.0.0.1,0,0\n<html>\n0,Trap,--config=/tmp/evil.cfg,0,0,1\n"
        "0,Trap 2,10.0.0.1,0,0,-v\n");
  EXPECT_NO_DIALOG(open());
  const std::string incomplete = std::string(registry::CANNOT_START_MESSAGE) + "it is incomplete.";
  const std::string option = std::string(registry::CANNOT_START_MESSAGE) +
                             "its address or last field begins with \"-\", which the game would "
                             "take as an option.";
  for (const auto& [row, message] : {std::pair{0, incomplete}, std::pair{1, incomplete},
                                     std::pair{2, option}, std::pair{3, option}}) {
    window().listbox()->SetSelection(row);
    wxTEST_DIALOG(click(CONNECT), ExpectNotice(message));
    EXPECT_EQ(clientArguments(), std::nullopt);
    EXPECT_TRUE(window().IsShown());
  }
}

// No client is installed here, so the launch fails. The window is still hidden while the notice is
// up and is shown again, with its selection, once the notice is closed.
TEST_F(RegistryWindow, MissingClientIsReportedAndTheWindowComesBack) {
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(0);
  bool hiddenMeanwhile = false;
  wxTEST_DIALOG(click(CONNECT), ExpectNotice(registry::CLIENT_FAILED_MESSAGE,
                                             [&] { hiddenMeanwhile = !window().IsShown(); }));
  EXPECT_TRUE(hiddenMeanwhile);
  EXPECT_TRUE(window().IsShown());
  EXPECT_EQ(window().listbox()->GetSelection(), 0);
}

TEST_F(RegistryWindow, HiddenOnTheScreenWhileTheClientRuns) {
  if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "needs xdotool";
  // The process id keeps the search from finding the window of another test process on the same
  // display. The pattern below is anchored at both ends, so that a longer title does not match
  // either.
  const std::string title = "Registry under test " + std::to_string(getpid());
  const std::string visible =
      "xdotool search --onlyvisible --name '^" + title + "$' > /dev/null 2>&1";
  // The client runs the same search while the registry waits for it, and leaves what it saw in
  // client-saw.
  installClient(visible + " && echo shown > client-saw || echo hidden > client-saw\n");
  EXPECT_NO_DIALOG(open(title));
  // The search has to find the window once before the launch. Otherwise "hidden" would also come
  // out when the search can never find it, and the test would prove nothing.
  ASSERT_TRUE(pumpUntil([&] { return std::system(visible.c_str()) == 0; }))
      << "the window never appeared on the display";

  window().listbox()->SetSelection(0);
  EXPECT_NO_DIALOG(click(CONNECT));
  EXPECT_EQ(clientArguments(), (Arguments{"mcache", "10.0.0.1", "1"}));
  EXPECT_EQ(readFile("client-saw"), "hidden\n");
  EXPECT_TRUE(window().IsShown());
}

TEST_F(RegistryWindow, OtherServerAtPresetsIsStoredListedAndStarted) {
  installClient();
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(lastRow());
  // The dialogs are expected in this order, the name first; the texts given are the presets the
  // dialogs offer.
  wxTEST_DIALOG(click(CONNECT), nameDialog(&window(), "Custom Private Server"),
                addressDialog(&window(), "127.0.0.1"));

  EXPECT_EQ(readFile("customservers.ini"), "0,Custom Private Server,127.0.0.1,0,0,1\n");
  EXPECT_EQ(rows(),
            (Rows{"Ashen Vale", "Brightwater", "Custom Private Server", "Other Server..."}));
  // A server just typed in is started with "Custom" as the first argument. The same server picked
  // from the list further down gets "mcache".
  EXPECT_EQ(clientArguments(), (Arguments{"Custom", "127.0.0.1", "1"}));
  EXPECT_EQ(window().listbox()->GetSelection(), wxNOT_FOUND);
  // A selection event still waiting could select a row again after the handler has returned, so
  // the check is repeated once events have been handled.
  handleEvents();
  EXPECT_EQ(window().listbox()->GetSelection(), wxNOT_FOUND) << "once events are handled again";
  EXPECT_TRUE(window().IsShown());
  // One request from open() and one from the reload after the new server was stored.
  EXPECT_EQ(requests(), 2);

  // The new row starts like any listed server.
  fs::remove("client-args");
  // Two public servers come first, so the private one is row 2. The old client-args had to go, or
  // the arguments of the first launch could pass for those of this one.
  window().listbox()->SetSelection(2);
  EXPECT_NO_DIALOG(click(CONNECT));
  EXPECT_EQ(clientArguments(), (Arguments{"mcache", "127.0.0.1", "1"}));
}

// One run through the two dialogs: what the private list holds before and after, what is typed,
// and what the client is started with.
struct OtherServerCase {
  const char* name;
  std::string customBefore;              // customservers.ini before, "" for none
  std::optional<wxString> typedName;     // none: the name dialog is cancelled
  std::optional<wxString> typedAddress;  // none: the address dialog is cancelled
  std::string customAfter;               // "" for no file
  std::optional<Arguments> client;       // none: the client does not run
};

class OtherServer : public RegistryWindow, public testing::WithParamInterface<OtherServerCase> {};

// The same steps for each case. When no client is expected, nothing new may have been stored, so
// the rows stay as they were and the list is not fetched a second time.
TEST_P(OtherServer, StoresAndStartsWhatWasTyped) {
  const OtherServerCase& c = GetParam();
  installClient();
  if (!c.customBefore.empty()) writeFile("customservers.ini", c.customBefore);
  EXPECT_NO_DIALOG(open());
  const Rows rowsBefore = rows();
  window().listbox()->SetSelection(lastRow());
  wxTEST_DIALOG(click(CONNECT), nameDialog(&window(), c.typedName),
                addressDialog(&window(), c.typedAddress));

  if (c.customAfter.empty()) {
    EXPECT_FALSE(fs::exists("customservers.ini"));
  } else {
    EXPECT_EQ(readFile("customservers.ini"), c.customAfter);
  }
  EXPECT_EQ(clientArguments(), c.client);
  EXPECT_TRUE(window().IsShown());
  if (!c.client) {
    EXPECT_EQ(rows(), rowsBefore);
    EXPECT_EQ(requests(), 1) << "reloaded without a new server";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherServer,
    testing::Values(OtherServerCase{"AddressWithSpaceIsOneArgument", "", wxString("Lan Party"),
                                    wxString(" 10.0.0.9 x "), "0,Lan Party, 10.0.0.9 x ,0,0,1\n",
                                    Arguments{"Custom", " 10.0.0.9 x ", "1"}},
                    OtherServerCase{"AppendedAfterExistingServers", "0,Old,1.1.1.1,0,0,1\n",
                                    wxString("New"), wxString("2.2.2.2"),
                                    "0,Old,1.1.1.1,0,0,1\n0,New,2.2.2.2,0,0,1\n",
                                    Arguments{"Custom", "2.2.2.2", "1"}},
                    OtherServerCase{"NameCancelledUsesTheAddressAsName", "", std::nullopt,
                                    wxString("10.0.0.7"), "0,10.0.0.7,10.0.0.7,0,0,1\n",
                                    Arguments{"Custom", "10.0.0.7", "1"}},
                    OtherServerCase{"AddressCancelledDoesNothing", "", wxString("Lan Party"),
                                    std::nullopt, "", std::nullopt},
                    OtherServerCase{"NonAsciiNameIsNotStored", "0,Old,1.1.1.1,0,0,1\n",
                                    wxString::FromUTF8("Caf\xc3\xa9"), wxString("10.0.0.8"),
                                    "0,Old,1.1.1.1,0,0,1\n", std::nullopt},
                    OtherServerCase{"NonAsciiAddressIsNotStored", "", wxString("Lan Party"),
                                    wxString::FromUTF8("10.0.0.\xc3\xa9"), "", std::nullopt}),
    [](const testing::TestParamInfo<OtherServerCase>& info) {
      // GoogleTest takes only letters, digits and underscores in these names, and they must
      // differ, so a new case needs a name of that kind.
      return std::string(info.param.name);
    });

// The refusal comes after both prompts but before the file is written, so the entry is not left
// behind in customservers.ini.
TEST_F(RegistryWindow, TypedAddressThatLooksLikeAnOptionIsNeitherStoredNorStarted) {
  installClient();
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(lastRow());
  wxTEST_DIALOG(click(CONNECT), nameDialog(&window(), wxString("Trap")),
                addressDialog(&window(), wxString("--config=/tmp/evil.cfg")),
                ExpectNotice(std::string(registry::CANNOT_START_MESSAGE) +
                             "its address begins with \"-\", which the game would take as an "
                             "option."));
  EXPECT_FALSE(fs::exists("customservers.ini"));
  EXPECT_EQ(clientArguments(), std::nullopt);
  EXPECT_TRUE(window().IsShown());
}

TEST_F(RegistryWindow, NonAsciiFailureIsReportedOnStandardError) {
  installClient();
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(lastRow());
  // Capturing starts after open(), so the output of the first load cannot satisfy the check. No
  // notice is expected after the two prompts; only the word "ASCII" is looked for, not the full
  // wording.
  testing::internal::CaptureStderr();
  wxTEST_DIALOG(click(CONNECT), nameDialog(&window(), wxString::FromUTF8("Caf\xc3\xa9")),
                addressDialog(&window(), wxString("10.0.0.8")));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ASCII"), std::string::npos) << errors;
}

// Options changes nothing: the rows and the selection stay, and the request count of 1 shows that
// the list is not fetched again.
TEST_F(RegistryWindow, OptionsOnlyTellsWherePrivateServersGo) {
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(1);
  const Rows before = rows();
  wxTEST_DIALOG(click(OPTIONS), ExpectNotice(registry::OPTIONS_MESSAGE));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(window().listbox()->GetSelection(), 1);
  EXPECT_EQ(requests(), 1);
  EXPECT_TRUE(window().IsShown());
}

// The new list has one server, so row 1 would now be "Other Server...". Clearing the selection
// keeps the next Connect from acting on a row the user did not pick.
TEST_F(RegistryWindow, RefreshRebuildsTheList) {
  EXPECT_NO_DIALOG(open());
  window().listbox()->SetSelection(1);
  serve("0,Cinder Reach,10.0.0.5,0,0,1\n");
  EXPECT_NO_DIALOG(click(REFRESH));
  EXPECT_EQ(rows(), (Rows{"Cinder Reach", "Other Server..."}));
  EXPECT_EQ(window().listbox()->GetSelection(), wxNOT_FOUND);
  EXPECT_TRUE(window().IsShown());
}

}  // namespace
}  // namespace registrytest
