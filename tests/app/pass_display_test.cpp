// The update pass's progress in the registry window's status bar, as start-up runs the pass:
// over a slow download, the text names the file and its bytes and changes as they arrive, the
// gauge moves, and the bar is at rest again at the end; the progress lines are as without it.
// And Refresh's loading of the server list, told in the bar while it lasts.
#include "app/pass_display.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_events.h"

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
    EXPECT_TRUE(shown.tip.starts_with("Updating slow.dat: "))
        << "not the whole text: " << shown.tip;
    if (downloading.empty() || downloading.back() != shown.text) downloading.push_back(shown.text);
    if (gauge.empty() || gauge.back() != shown.gauge) gauge.push_back(shown.gauge);
  }
  EXPECT_GE(downloading.size(), 2u) << "the text did not change while the bytes arrived";
  ASSERT_GE(gauge.size(), 2u) << "the gauge did not move";
  for (std::size_t i = 1; i < gauge.size(); ++i) EXPECT_GT(gauge[i], gauge[i - 1]);
  EXPECT_GE(gauge.front(), 0);
  const Shown atRest = shownBy(*window);
  EXPECT_EQ(atRest.text, "");
  EXPECT_EQ(atRest.tip, "");
  EXPECT_EQ(atRest.gauge, -1) << "the gauge is left";
  EXPECT_EQ(atRest.fields, 1);
  EXPECT_EQ(lines.str(), testsupport::CHECKING + "Updating file: slow.dat\nOK!\nAll Done!\n");
  EXPECT_EQ(testsupport::readFile("slow.dat"), slow.bytes());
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
