// The update pass's progress in the registry window's status bar, as start-up runs the pass:
// over a slow download, the text names the file and its bytes and changes as they arrive, the
// gauge moves, and the bar is at rest again at the end; the progress lines are as without it.
// And Refresh's loading of the server list, told in the bar while it lasts.
#include "app/pass_display.h"

#include <glib.h>
#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_events.h"
#include "updater/progress/progress_text.h"

#ifdef __WXGTK__
// Last: its macros (None, Bool, Success) would clash with names of the headers above.
#include <X11/Xlib.h>
#endif

namespace {

using namespace std::chrono_literals;

// What the status bar showed at one round.
struct Shown {
  std::string text;
  std::string tip;  // the bar's tooltip
  int gauge = -1;   // its value; -1: no gauge
  int fields = 0;
};

class PassDisplayTest : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    const std::string manifest = testsupport::fileLine("slow.dat", slow.bytes());
    server.server().Get("/downloads/version.dat",
                        [manifest](const httplib::Request&, httplib::Response& res) {
                          res.set_content(manifest, "text/plain");
                        });
    server.server().Get("/downloads/servers.dat",
                        [this](const httplib::Request&, httplib::Response& res) {
                          if (slowList) std::this_thread::sleep_for(500ms);
                          res.set_content("0,Corvin Hollow,127.0.0.1,0,0,1\n", "text/plain");
                        });
    server.server().Get("/downloads/slow.dat", [this](const httplib::Request&,
                                                      httplib::Response& res) { slow.serve(res); });
    server.start();
    settings.updateUrl = server.url("/downloads/");
  }

  void TearDown() override {
    slow.release();
    if (watcher.joinable()) watcher.join();
    for (wxWindow* window : wxTopLevelWindows) window->Destroy();
    testsupport::settle();
    InTempDir::TearDown();
  }

  static Shown shownBy(registry::MainWindow& window) {
    wxStatusBar* bar = window.GetStatusBar();
    const wxGauge* gauge = window.progress().gauge();
    return {bar->GetStatusText().utf8_string(), bar->GetToolTipText().utf8_string(),
            gauge != nullptr ? gauge->GetValue() : -1, bar->GetFieldsCount()};
  }

  testsupport::SlowBody slow{std::string(std::size_t{64} << 10, 's'), 30s};
  testsupport::LoopbackServer server;
  std::thread watcher;
  std::atomic<bool> slowList{false};
  settings::Settings settings = testsupport::testSettings();
};

TEST_F(PassDisplayTest, ShowsTheDownloadWhileItRunsAndLeavesTheBarAtRest) {
  auto* window = new registry::MainWindow(nullptr, wxID_ANY, testsupport::REGISTRY_TITLE, settings);
  ASSERT_EQ(shownBy(*window).text, "") << "the bar is not at rest after the list loaded";
  // The download trickles for a few seconds, then the rest comes at once.
  watcher = std::thread([this] {
    if (testsupport::waitUntil([&] { return slow.started(); })) std::this_thread::sleep_for(2s);
    slow.release();
  });
  std::ostringstream lines;
  std::vector<Shown> rounds;
  {
    toolkit::WorkRunner runner(lines);
    const updater::PassEnd end = app::runShownPass(runner, *window, settings, {}, [&] {
      const Shown now = shownBy(*window);
      if (rounds.empty() || now.text != rounds.back().text || now.gauge != rounds.back().gauge) {
        rounds.push_back(now);
      }
    });
    EXPECT_EQ(end, updater::PassEnd::Done);
  }
  std::vector<std::string> downloading;
  std::vector<int> gauge;
  for (const Shown& shown : rounds) {
    if (shown.text.find("slow.dat") == std::string::npos) continue;
    EXPECT_NE(shown.text.find("of 64.0 KiB"), std::string::npos) << shown.text;
    EXPECT_EQ(shown.fields, 2) << "no field for the gauge: " << shown.text;
    if (!shown.tip.empty()) {
      EXPECT_TRUE(shown.tip.starts_with("Updating slow.dat: "))
          << "not the whole text: " << shown.tip;
    }
    if (downloading.empty() || downloading.back() != shown.text) downloading.push_back(shown.text);
    if (gauge.empty() || gauge.back() != shown.gauge) gauge.push_back(shown.gauge);
  }
  EXPECT_GE(downloading.size(), 2u) << "the text did not change while the bytes arrived";
  ASSERT_GE(gauge.size(), 2u) << "the gauge did not move";
  for (std::size_t i = 1; i < gauge.size(); ++i) EXPECT_GT(gauge[i], gauge[i - 1]);
  EXPECT_GE(gauge.front(), 0);
  const Shown atRest = shownBy(*window);
  EXPECT_EQ(atRest.text, "Game files are up to date");
  EXPECT_EQ(atRest.tip, "");
  EXPECT_EQ(atRest.gauge, -1) << "the gauge is left";
  EXPECT_EQ(atRest.fields, 1);
  EXPECT_EQ(lines.str(), testsupport::CHECKING + "Updating file: slow.dat\nOK!\nAll Done!\n");
  // A Refresh says that the list loads, then the bar rests as it did.
  wxCommandEvent click(wxEVT_BUTTON);
  window->OnRefresh(click);
  EXPECT_EQ(shownBy(*window).text, "Game files are up to date");
  EXPECT_EQ(testsupport::readFile("slow.dat"), slow.bytes());
}

#ifdef __WXGTK__
// A window of another program on the X display, beside the registry window.
class OtherWindow {
 public:
  OtherWindow() : m_display(XOpenDisplay(nullptr)) {
    if (m_display == nullptr) return;
    m_window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 700, 500, 300, 300, 0, 0, 0);
    XMapWindow(m_display, m_window);
    XSync(m_display, False);
  }
  ~OtherWindow() {
    if (m_display == nullptr) return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  bool made() const { return m_display != nullptr; }
  // Puts the pointer in the middle of it.
  void pointHere() {
    XWarpPointer(m_display, 0, m_window, 0, 0, 0, 0, 150, 150);
    XSync(m_display, False);
  }

 private:
  Display* m_display;
  Window m_window = 0;
};

// Whether a tooltip of this process is on the screen.
bool tooltipOnScreen() {
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* at = windows; at != nullptr; at = at->next) {
    auto* widget = static_cast<GtkWidget*>(at->data);
    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkTooltipWindow" &&
        gtk_widget_get_mapped(widget)) {
      shown = true;
    }
  }
  g_list_free(windows);
  return shown;
}

// While the pass runs, the bar's tooltip is the whole text of the moment while the pointer is over
// the bar, and is off the screen soon after the pointer left it for another program's window,
// though the toolkit sees no pointer motion until the pass ends.
TEST_F(PassDisplayTest, TheTooltipFollowsTheTextAndLeavesWithThePointer) {
  auto* window = new registry::MainWindow(nullptr, wxID_ANY, testsupport::REGISTRY_TITLE, settings);
  wxStatusBar* bar = window->GetStatusBar();
  OtherWindow other;
  ASSERT_TRUE(other.made());
  other.pointHere();
  watcher = std::thread([this] {
    if (testsupport::waitUntil([&] { return slow.started(); })) std::this_thread::sleep_for(5s);
    slow.release();
  });
  std::optional<std::chrono::steady_clock::time_point> start;
  std::vector<std::string> tips;  // while over the bar
  bool shownOver = false;
  int roundsAway = 0;
  std::ostringstream lines;
  {
    toolkit::WorkRunner runner(lines);
    app::runShownPass(runner, *window, settings, {}, [&] {
      const std::string text = bar->GetStatusText().utf8_string();
      if (!start && text.find("slow.dat") != std::string::npos) {
        start = std::chrono::steady_clock::now();
        const wxPoint middle = window->ScreenToClient(bar->GetScreenRect().GetPosition()) +
                               wxPoint(20, bar->GetSize().GetHeight() / 2);
        window->WarpPointer(middle.x, middle.y);
      }
      if (!start) return;
      const auto since = std::chrono::steady_clock::now() - *start;
      const std::string tip = bar->GetToolTipText().utf8_string();
      if (since < 3s) {
        if (since > 300ms) {
          EXPECT_TRUE(tip.starts_with("Updating slow.dat: ")) << tip;
          if (tips.empty() || tips.back() != tip) tips.push_back(tip);
        }
        shownOver = shownOver || tooltipOnScreen();
      } else if (since < 3100ms) {
        other.pointHere();
      } else if (since > 3500ms) {
        // The pointer left the window: no tooltip on the screen, and none set.
        ++roundsAway;
        EXPECT_FALSE(tooltipOnScreen()) << "the tooltip stays after the pointer left";
        EXPECT_EQ(tip, "");
      }
    });
  }
  ASSERT_TRUE(start) << "the download was not shown";
  EXPECT_TRUE(shownOver) << "no tooltip while the pointer was over the bar";
  EXPECT_GE(tips.size(), 2u) << "the tooltip did not follow the text";
  EXPECT_GT(roundsAway, 0);
}
#endif

// Lets the toolkit handle what has come in until `done` holds; whether it did within seconds.
template <class Condition>
bool yieldUntil(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct WidthCase {
  const char* label;
  updater::ProgressSnapshot snapshot;
  // Shown whole at every width from the fitted one on, in this order.
  std::vector<std::string> essentials;
  std::string roomy = {};  // shown too in a wide window
};

updater::ProgressSnapshot downloading(std::uint64_t bytes, std::uint64_t total,
                                      std::chrono::seconds left) {
  updater::ProgressSnapshot s;
  s.phase = updater::ProgressSnapshot::Phase::Downloading;
  s.name = "data/textures/landscape_winter_01.pak";
  s.others = 262;
  s.bytes = bytes;
  s.total = total;
  s.bytesPerSecond = 2.5 * (1 << 20);
  s.left = left;
  return s;
}

std::vector<WidthCase> widthCases() {
  constexpr std::uint64_t MiB = 1 << 20, GiB = MiB << 10;
  using Phase = updater::ProgressSnapshot::Phase;
  updater::ProgressSnapshot mixed = downloading(512 << 10, GiB + GiB / 2, 59min);
  updater::ProgressSnapshot again = downloading(MiB, 4 * MiB, 10min);
  again.again = true;
  updater::ProgressSnapshot lost = again;
  lost.reconnecting = true;
  updater::ProgressSnapshot checking;
  checking.phase = Phase::Checking;
  checking.files = 200000;
  checking.checked = 123456;
  updater::ProgressSnapshot reading = checking;
  reading.readName = "data/textures/landscape_winter_01.pak";
  reading.readBytes = 3 * GiB;
  reading.readSize = 12 * GiB;
  updater::ProgressSnapshot retrying = again;
  retrying.phase = Phase::Retrying;
  retrying.fault = updater::event::Fault::Mismatch;
  updater::ProgressSnapshot ended;
  ended.phase = Phase::Ended;
  updater::ProgressSnapshot givenUp = ended;
  givenUp.givenUp = 1234;
  updater::ProgressSnapshot unsafe = downloading(145 * MiB, 383 * MiB, 130s);
  unsafe.name = "\u202e\u202e\u202e\u202e\u202e\u202e\u202e\u202e\u202e\u202e\u202e.pak";
  updater::ProgressSnapshot manyFiles = checking;
  manyFiles.files = 958'698;
  manyFiles.checked = 958'698;
  updater::ProgressSnapshot bytesOnly = downloading(1, 1023, 2s);
  updater::ProgressSnapshot huge = downloading(GiB + GiB / 5, std::uint64_t{1} << 62, 9999h);
  updater::ProgressSnapshot hugeLost = huge;
  hugeLost.reconnecting = true;
  return {
      {"a million files", manyFiles, {"958,698 of 958,698"}},
      {"bytes only", bytesOnly, {"1 of 1023 bytes, 10 s left"}},
      // A manifest may list sizes up to 2^62: the text is then cut to what came so far.
      {"a huge total", huge, {"1.2", "GiB"}},
      {"a huge total, a lost connection", hugeLost, {"1.2", "GiB"}},
      {"MiB with minutes left",
       downloading(145 * MiB, 383 * MiB, 130s),
       {"145 of 383 MiB, 2 min left"},
       "data/textures/landscape_winter_01.pak and 262 more"},
      {"GiB with hours left",
       downloading(GiB + GiB / 5, 20 * GiB, 3h),
       {"1.2 of 20.0 GiB, 3 h left"}},
      {"seconds left", downloading(380 * MiB, 383 * MiB, 2s), {"380 of 383 MiB, 10 s left"}},
      {"two units", mixed, {"512 KiB", "59 min left"}},
      {"a file tried again",
       again,
       {"1.0 of 4.0 MiB, 10 min left"},
       "trying data/textures/landscape_winter_01.pak again"},
      {"a lost connection", lost, {"1.0 of 4.0 MiB"}, "Connection lost"},
      {"a name of controls", unsafe, {"145 of 383 MiB, 2 min left"}},
      {"checking", checking, {"123,456 of 200,000"}},
      {"a large file read", reading, {"123,456 of 200,000"}, "reading 3.0 of 12.0 GiB"},
      {"a retry waiting", retrying, {"again"}},
      {"the end", ended, {"Game files are up to date"}},
      {"the end, names given up",
       givenUp,
       {"1,234", "not"},
       "1,234 game files could not be updated"},
  };
}

// At the fitted width and wider, the bar shows the longest form of the text that fits whole, and
// that form holds the essentials: the text is never cut before the time left.
TEST_F(PassDisplayTest, TheStatusTextFitsTheWindowWithItsEssentialsFirst) {
  auto* window = new registry::MainWindow(nullptr, wxID_ANY, testsupport::REGISTRY_TITLE, settings);
  const wxSize fitted = window->GetSize();
  // About 260 px at the default font: a field of about 190 px beside the gauge.
  RecordProperty("fitted_width", fitted.GetWidth());
  registry::StatusProgress& bar = window->progress();
  const std::vector<WidthCase> cases = widthCases();
  for (const int extra : {0, 40, 120, 400}) {
    const int width = fitted.GetWidth() + extra;
    window->SetSize(wxSize(width, fitted.GetHeight()));
    ASSERT_TRUE(yieldUntil([&] {
      return window->GetStatusBar()->GetSize().GetWidth() == window->GetClientSize().GetWidth() &&
             window->GetSize().GetWidth() == width;
    })) << "the window did not take the width "
        << width;
    for (const WidthCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(width) + " px");
      std::vector<wxString> texts;
      for (const std::string& text : updater::statusTexts(c.snapshot)) {
        texts.push_back(wxString::FromUTF8(text));
      }
      ASSERT_FALSE(texts.empty());
      bar.show(texts, updater::progressFraction(c.snapshot));
      const wxString shown = window->GetStatusBar()->GetStatusText();
      EXPECT_TRUE(bar.fits(shown)) << "cut: " << shown;
      std::size_t from = 0;
      for (const std::string& essential : c.essentials) {
        from = shown.utf8_string().find(essential, from);
        EXPECT_NE(from, std::string::npos) << essential << " not in " << shown;
      }
      const auto at = std::find(texts.begin(), texts.end(), shown);
      ASSERT_NE(at, texts.end()) << shown;
      for (auto longer = texts.begin(); longer != at; ++longer) {
        EXPECT_FALSE(bar.fits(*longer)) << "a longer form fits: " << *longer;
      }
      if (extra == 400) {
        EXPECT_NE(shown.utf8_string().find(c.roomy), std::string::npos) << "wide: " << shown;
      }
    }
  }
}

// Records the status bar's text at every change, from a GLib timeout: it runs on the GUI thread
// wherever GTK's main loop is iterated, also in the rounds of a runner.
struct StatusWatch {
  registry::MainWindow& window;
  std::vector<std::string> texts;
  guint source = g_timeout_add(10, &StatusWatch::look, this);
  ~StatusWatch() { g_source_remove(source); }

  static gboolean look(gpointer data) {
    auto* watch = static_cast<StatusWatch*>(data);
    const std::string now = watch->window.GetStatusBar()->GetStatusText().utf8_string();
    if (watch->texts.empty() || watch->texts.back() != now) watch->texts.push_back(now);
    return G_SOURCE_CONTINUE;
  }
};

TEST_F(PassDisplayTest, RefreshSaysTheListIsLoadingWhileItLoads) {
  auto* window = new registry::MainWindow(nullptr, wxID_ANY, testsupport::REGISTRY_TITLE, settings);
  ASSERT_EQ(window->GetStatusBar()->GetStatusText(), "");
  slowList = true;
  StatusWatch watch{*window, {}};
  wxCommandEvent click(wxEVT_BUTTON);
  window->OnRefresh(click);
  StatusWatch::look(&watch);
  EXPECT_EQ(watch.texts, (std::vector<std::string>{registry::LOADING_LIST_STATUS, ""}));
  EXPECT_EQ(window->listbox()->GetCount(), 2u) << "the list was not loaded";
}

}  // namespace
