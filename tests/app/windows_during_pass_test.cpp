// The windows while the update pass runs on its worker thread: painted, answering the desktop,
// and closed only once the pass is over, unless a close stops it. The pass runs here, in the
// test's own process, against a loopback server whose listed file arrives slowly.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "app/output_window.h"
#include "names/names.h"
#include "registry/main_window.h"
#include "tests/support/desktop.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_events.h"
#include "toolkit/window_events.h"
#include "toolkit/work_runner.h"
#include "updater/digests/digest.h"
#include "updater/updatefiles.h"

namespace {

using namespace std::chrono_literals;
using testsupport::answersPing;
using testsupport::REGISTRY_TITLE;
using testsupport::settle;
using testsupport::waitUntil;
using testsupport::windowsTitled;

const std::string UPDATING = testsupport::CHECKING + "Updating file: slow.dat\n";
const std::string PASS_OUTPUT = UPDATING + "OK!\nAll Done!\n";

// Runs what the toolkit's main loop would run now, without waiting for anything to arrive: what
// was left for the event loop happens without another event from the window system.
void runReadyWork() {
  for (int round = 0; round < 1000 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

// A GTK signal emission hook for as long as it lives.
class EmissionHook {
 public:
  EmissionHook(GType type, const char* signal, GSignalEmissionHook hook, gpointer data)
      : m_signal(g_signal_lookup(signal, type)),
        m_id(g_signal_add_emission_hook(m_signal, 0, hook, data, nullptr)) {}
  ~EmissionHook() { g_signal_remove_emission_hook(m_signal, m_id); }
  EmissionHook(const EmissionHook&) = delete;
  EmissionHook& operator=(const EmissionHook&) = delete;

 private:
  guint m_signal;
  gulong m_id;
};

// Watches every drawing of the widgets of one type realized while it lives: whether one has been
// drawn while `holds` was true of it, since arm() was last called.
class Drawings {
 public:
  Drawings(GType type, std::function<bool(GtkWidget*)> holds)
      : m_type(type), m_holds(std::move(holds)) {}
  ~Drawings() {
    for (GtkWidget*& view : m_views) {
      if (view == nullptr) continue;
      g_signal_handlers_disconnect_by_data(view, this);
      g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
  }
  Drawings(const Drawings&) = delete;
  Drawings& operator=(const Drawings&) = delete;

  void arm() { m_seen = false; }
  bool seen() const { return m_seen; }

 private:
  // GTK emits "draw" only for widgets with a handler of their own, so each text view gets one.
  static gboolean onRealize(GSignalInvocationHint*, guint count, const GValue* values,
                            gpointer self) {
    auto* watcher = static_cast<Drawings*>(self);
    auto* widget = count > 0 ? static_cast<GObject*>(g_value_get_object(&values[0])) : nullptr;
    if (widget == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(widget, watcher->m_type)) return TRUE;
    GtkWidget*& view = watcher->m_views.emplace_back(GTK_WIDGET(widget));
    g_object_add_weak_pointer(widget, reinterpret_cast<gpointer*>(&view));
    g_signal_connect_after(widget, "draw", G_CALLBACK(onDraw), watcher);
    return TRUE;  // stay connected
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t*, gpointer self) {
    auto* watcher = static_cast<Drawings*>(self);
    if (watcher->m_holds(widget)) watcher->m_seen = true;
    return FALSE;
  }

  GType m_type;
  std::function<bool(GtkWidget*)> m_holds;
  std::atomic<bool> m_seen{false};
  std::list<GtkWidget*> m_views;  // null once destroyed
  EmissionHook m_hook{GTK_TYPE_WIDGET, "realize", onRealize, this};
};

// Drawings of text views whose text holds `wanted`.
Drawings textDrawings(const std::string& wanted) {
  return Drawings(GTK_TYPE_TEXT_VIEW, [wanted](GtkWidget* widget) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const bool holds = std::string_view(text).find(wanted) != std::string_view::npos;
    g_free(text);
    return holds;
  });
}

// Drawings of lists (a list box is a tree view) that have rows.
Drawings listDrawings() {
  return Drawings(GTK_TYPE_TREE_VIEW, [](GtkWidget* widget) {
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
    return model != nullptr && gtk_tree_model_iter_n_children(model, nullptr) > 0;
  });
}

class WindowsDuringThePass : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    updater::Md5 md5;
    md5.update(slow.bytes().data(), slow.bytes().size());
    const std::string manifest = "slow.dat," + md5.finish() + "\n";
    server.server().Get("/downloads/version.dat",
                        [manifest](const httplib::Request&, httplib::Response& res) {
                          res.set_content(manifest, "text/plain");
                        });
    server.server().Get("/downloads/servers.dat",
                        [](const httplib::Request&, httplib::Response& res) {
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
    if (wxFrame* frame = sink.frame()) frame->Close(true);
    for (wxWindow* window : wxTopLevelWindows) window->Destroy();
    settle();
    InTempDir::TearDown();
  }

  // Runs `whileDownloading` on a thread of its own once the slow file has started to arrive,
  // then lets the rest of it go.
  void duringTheDownload(std::function<void()> whileDownloading) {
    watcher = std::thread([this, whileDownloading = std::move(whileDownloading)] {
      if (waitUntil([&] { return slow.started(); })) whileDownloading();
      slow.release();
    });
  }

  // The pass on the runner's worker thread, its output shown in the output window.
  updater::PassEnd runPass(toolkit::WorkRunner& runner) {
    return runner.run([&](std::stop_token stop) {
      return updater::updatefiles(settings, runner.out(), {}, std::move(stop));
    });
  }

  // The pass's output as the output window shows it; empty when it is not open.
  std::string shown() const {
    return sink.textArea() != nullptr ? sink.textArea()->GetValue().utf8_string() : std::string();
  }

  testsupport::SlowBody slow{std::string(std::size_t{128} << 10, 's'), 30s};
  testsupport::LoopbackServer server;
  app::OnDemandOutputWindow sink;
  std::ostream out{&sink};
  std::thread watcher;
  settings::Settings settings = testsupport::testSettings();
};

TEST_F(WindowsDuringThePass, TheOutputWindowIsRedrawnWithTheUpdatingLineWhileTheFileDownloads) {
  Drawings drawings = textDrawings("Updating file: slow.dat\n");
  std::atomic<bool> paintedBeforeUncovering{false};
  std::atomic<bool> redrawnWhileDownloading{false};
  duringTheDownload([&] {
    paintedBeforeUncovering = waitUntil([&] { return drawings.seen(); }, 10s);
    // Cover every window with another program's, then uncover them: the text must be drawn
    // again while the download still runs.
    auto cover = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/xlogo", "-title", "brannix-test-cover", "-geometry",
                                 "4000x4000+0+0"},
        std::filesystem::current_path());
    if (!waitUntil([] { return !windowsTitled("brannix-test-cover").empty(); })) return;
    drawings.arm();
    cover.reset();  // ends it, and its window with it
    redrawnWhileDownloading = waitUntil([&] { return drawings.seen(); }, 10s) && !slow.finished();
  });
  {
    toolkit::WorkRunner runner(out);
    EXPECT_EQ(runPass(runner), updater::PassEnd::Done);
  }
  watcher.join();
  EXPECT_TRUE(paintedBeforeUncovering) << "the line was not drawn while the file downloaded";
  EXPECT_TRUE(redrawnWhileDownloading)
      << "the uncovered window was not redrawn during the download";
  EXPECT_EQ(shown(), PASS_OUTPUT);
}

TEST_F(WindowsDuringThePass, TheRegistryWindowIsOnTheScreenWithItsListOnceWaitedFor) {
  Drawings drawings = listDrawings();
  auto* mainWindow = new registry::MainWindow(nullptr, wxID_ANY, REGISTRY_TITLE, settings);
  ASSERT_TRUE(toolkit::waitUntilOnScreen(*mainWindow, 20s));
  // Nothing has run the event loop in between.
  EXPECT_EQ(windowsTitled(getpid(), REGISTRY_TITLE).size(), 1u) << "it is not on the screen";
  EXPECT_TRUE(drawings.seen()) << "its list has not been drawn with its rows";
}

// The cursor the X server shows over a window's own area: its own, or else the nearest of its
// parents' (none: the desktop's).
GdkCursorType cursorOver(wxWindow& window) {
  GdkWindow* area = window.GTKGetDrawingWindow();
  if (area == nullptr) area = gtk_widget_get_window(window.GetHandle());
  for (; area != nullptr; area = gdk_window_get_parent(area)) {
    if (GdkCursor* cursor = gdk_window_get_cursor(area)) return gdk_cursor_get_cursor_type(cursor);
  }
  return GDK_BLANK_CURSOR;
}

// While the pass holds input, the pointer over the windows is the busy cursor, so that a click
// that will wait is seen to wait; after it, the cursor is as before.
TEST_F(WindowsDuringThePass, ThePointerIsBusyOverTheWindowsWhileInputIsHeld) {
  auto* mainWindow = new registry::MainWindow(nullptr, wxID_ANY, REGISTRY_TITLE, settings);
  ASSERT_TRUE(toolkit::waitUntilOnScreen(*mainWindow, 20s));
  const GdkCursorType before = cursorOver(*mainWindow->listbox());
  EXPECT_NE(before, GDK_WATCH);
  duringTheDownload([] { std::this_thread::sleep_for(500ms); });
  std::vector<GdkCursorType> meanwhile;
  {
    toolkit::WorkRunner runner(out);
    runner.onRound([&] {
      if (!slow.started()) return;
      meanwhile.push_back(cursorOver(*mainWindow->listbox()));
      meanwhile.push_back(cursorOver(*mainWindow->buttons()[0]));
      if (sink.frame() != nullptr) meanwhile.push_back(cursorOver(*sink.textArea()));
    });
    EXPECT_EQ(runPass(runner), updater::PassEnd::Done);
  }
  watcher.join();
  ASSERT_FALSE(meanwhile.empty());
  for (const GdkCursorType cursor : meanwhile) EXPECT_EQ(cursor, GDK_WATCH);
  EXPECT_EQ(cursorOver(*mainWindow->listbox()), before);
  EXPECT_EQ(cursorOver(*mainWindow->buttons()[0]), before);
}

TEST_F(WindowsDuringThePass, CloseRequestsDuringThePassAreCarriedOutWhenItEnds) {
  auto* mainWindow = new registry::MainWindow(nullptr, wxID_ANY, REGISTRY_TITLE, settings);
  ASSERT_TRUE(toolkit::waitUntilOnScreen(*mainWindow, 20s));
  std::atomic<bool> answeredWhileDownloading{false};
  duringTheDownload([&] {
    const std::vector<std::string> windows = {
        testsupport::waitForWindow(getpid(), REGISTRY_TITLE),
        testsupport::waitForWindow(getpid(), app::OUTPUT_WINDOW_TITLE)};
    bool answered = true;
    for (const std::string& window : windows) {
      if (window.empty()) return;
      testsupport::closeWindow(window);
      // The ping goes behind the close request: once it is answered, the request has been read.
      answered = answersPing(window, 10s) && answered;
    }
    answeredWhileDownloading = answered && !slow.finished();
  });

  wxFrame* output = nullptr;
  {
    toolkit::WorkRunner runner(out);
    EXPECT_EQ(runPass(runner), updater::PassEnd::Done);
    watcher.join();
    EXPECT_TRUE(answeredWhileDownloading)
        << "the windows did not answer the desktop while the file downloaded";
    output = sink.frame();
    ASSERT_NE(output, nullptr) << "the output window was closed during the pass";
    EXPECT_EQ(shown(), PASS_OUTPUT) << "the output was split across windows";
    EXPECT_NE(wxTopLevelWindows.Find(mainWindow), nullptr);
    EXPECT_TRUE(mainWindow->IsShown()) << "the registry window was closed during the pass";
  }
  EXPECT_EQ(sink.frame(), nullptr) << "the output window was not closed after the pass";
  const wxWeakRef<wxFrame> outputLeft(output);
  const wxWeakRef<wxFrame> registryLeft(mainWindow);
  runReadyWork();
  EXPECT_EQ(outputLeft.get(), nullptr) << "the output window was not destroyed after the pass";
  EXPECT_EQ(registryLeft.get(), nullptr) << "the registry window was not destroyed after the pass";
}

TEST_F(WindowsDuringThePass, ClosingTheStoppingWindowStopsThePassWhileOtherClosesWaitForItsEnd) {
  testsupport::writeFile("slow.dat", "the old slow.dat");
  auto* mainWindow = new registry::MainWindow(nullptr, wxID_ANY, REGISTRY_TITLE, settings);
  ASSERT_TRUE(toolkit::waitUntilOnScreen(*mainWindow, 20s));
  std::atomic<bool> outputKeptWhileDownloading{false};
  std::atomic<bool> passOver{false};
  duringTheDownload([&] {
    const std::string output = testsupport::waitForWindow(getpid(), app::OUTPUT_WINDOW_TITLE);
    const std::string registryWindow = testsupport::waitForWindow(getpid(), REGISTRY_TITLE);
    if (output.empty() || registryWindow.empty()) return;
    testsupport::closeWindow(output);
    // The ping goes behind the close request: once it is answered, the request has been read.
    outputKeptWhileDownloading = answersPing(output, 10s) &&
                                 !windowsTitled(getpid(), app::OUTPUT_WINDOW_TITLE).empty() &&
                                 !slow.finished();
    testsupport::closeWindow(registryWindow);
    // The rest of the file would let the pass end before it reads the request.
    waitUntil([&] { return passOver.load(); });
  });

  const wxWeakRef<wxFrame> registryLeft(mainWindow);
  wxWeakRef<wxFrame> outputLeft;
  {
    toolkit::WorkRunner runner(out);
    runner.stopOnClose(*mainWindow);
    EXPECT_EQ(runPass(runner), updater::PassEnd::Stopped);
    passOver = true;
    watcher.join();
    EXPECT_TRUE(outputKeptWhileDownloading) << "the output window was closed during the pass";
    outputLeft = sink.frame();
    EXPECT_EQ(shown(), UPDATING);
    EXPECT_TRUE(mainWindow->IsShown()) << "the registry window was closed before the runner ended";
  }
  EXPECT_TRUE(testsupport::readFile("slow.dat") == "the old slow.dat") << "slow.dat was replaced";
  // Only what arrived is kept, for the next pass to continue.
  const std::vector<std::string> kept = testsupport::keptDownloadsIn(".");
  EXPECT_EQ(testsupport::temporariesIn("."), kept);
  for (const std::string& name : kept) {
    EXPECT_TRUE(slow.bytes().starts_with(testsupport::readFile(name))) << name;
  }
  runReadyWork();
  EXPECT_EQ(outputLeft.get(), nullptr) << "the output window was not closed after the pass";
  EXPECT_EQ(registryLeft.get(), nullptr) << "the registry window was not closed after the pass";
}

TEST_F(WindowsDuringThePass, OutsideThePassACloseRequestClosesAtOnce) {
  out << "before\n";
  std::string window = testsupport::waitForWindow(getpid(), app::OUTPUT_WINDOW_TITLE);
  ASSERT_FALSE(window.empty());
  testsupport::closeWindow(window);
  ASSERT_TRUE(waitUntil([&] {
    toolkit::processWindowSystemEvents();
    return sink.frame() == nullptr;
  }));
  out << "after\n";
  EXPECT_EQ(shown(), "after\n");
}

}  // namespace
