#include "app/startup.h"

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/toplevel.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/output_window.h"
#include "app/pass_display.h"
#include "app/report.h"
#include "names/names.h"
#include "registry/main_window.h"
#include "toolkit/window_events.h"
#include "toolkit/work_runner.h"
#include "updater/updatefiles.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// How long start-up waits for the registry window to reach the screen before it goes on.
constexpr std::chrono::milliseconds ON_SCREEN_BOUND = 2s;

// Names a failure that nothing else handled; call inside a catch block.
std::string currentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

class LauncherApp : public wxApp {
 public:
  // No main window is named to the toolkit: the loop lasts while any top-level window is open.
  bool OnInit() override { return true; }

  // A failure that escapes a button handler ends only that handler.
  bool OnExceptionInMainLoop() override {
    std::cerr << "Error: " << currentFailure() << std::endl;
    return true;
  }
};

// Sends standard output and standard error to the sink while it lives.
class Routing {
 public:
  explicit Routing(std::streambuf* sink)
      : m_out(std::cout.rdbuf(sink)), m_err(std::cerr.rdbuf(sink)) {}
  ~Routing() {
    std::cout.rdbuf(m_out);
    std::cerr.rdbuf(m_err);
  }
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;

 private:
  std::streambuf* m_out;
  std::streambuf* m_err;
};

// Starts the toolkit; false when no display can be reached. The toolkit's own complaint is
// silenced so that the one line of ours is all the user sees.
bool startToolkit(int& argc, char** argv) {
  wxApp::SetInstance(new LauncherApp);
  wxLogNull quiet;
  return wxEntryStart(argc, argv);
}

// With the output window open (routing on), the report of a failure stays on the screen until
// the player closes that window; the other windows go at once.
void keepReportOnScreen(const OnDemandOutputWindow& sink) {
  wxFrame* report = sink.frame();
  if (report == nullptr) return;
  std::vector<wxWindow*> others;
  for (wxWindow* window : wxTopLevelWindows) {
    if (window != report) others.push_back(window);
  }
  for (wxWindow* window : others) window->Destroy();
  wxTheApp->OnRun();
}

// Builds the registry window and runs the update pass; the exit status when the program ends
// there, none when the event loop is to run.
std::optional<int> startUp(const settings::Settings& settings, const updater::PassOptions& pass) {
  // Close requests wait for the end of start-up; the pass runs on a worker thread.
  toolkit::WorkRunner runner;
  auto* window = new registry::MainWindow(nullptr, wxID_ANY, "Brannix Registry", settings);
  // Closing it during start-up ends the program; the rest of the pass is not waited for.
  runner.stopOnClose(*window);
  // The window, with its list, stands on the screen before the first progress line.
  toolkit::waitUntilOnScreen(*window, ON_SCREEN_BOUND);
  if (runner.stopRequested()) return 0;
  const updater::PassEnd end = runShownPass(runner, *window, settings, pass);
  if (end == updater::PassEnd::Stopped) return 0;
  if (end == updater::PassEnd::HandedOff) {
    std::cout.flush();
    std::cerr.flush();
    return HAND_OFF_STATUS;
  }
  return std::nullopt;
}

int runStarted(bool routeOutput, const settings::Settings& settings,
               const updater::PassOptions& pass) {
  std::signal(SIGINT, SIG_DFL);
  // Log messages and failed assertions of the toolkit go to standard error, never into dialogs
  // of their own.
  delete wxLog::SetActiveTarget(new wxLogStream(&std::cerr));
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    std::cerr << "Toolkit assertion failed: " << cond << " " << msg << " in " << func << " at "
              << file << ":" << line << std::endl;
  });

  OnDemandOutputWindow sink;
  std::unique_ptr<Routing> routing;
  if (routeOutput) routing = std::make_unique<Routing>(&sink);

  if (!wxTheApp->CallOnInit()) return FAILURE_STATUS;
  try {
    if (const std::optional<int> status = startUp(settings, pass)) return *status;
  } catch (...) {
    std::cerr << "Error: " << currentFailure() << std::endl;
    keepReportOnScreen(sink);
    return FAILURE_STATUS;
  }
  wxTheApp->OnRun();
  return 0;
}

}  // namespace

int run(int argc, char** argv, bool routeOutput, const settings::Settings& settings) {
  updater::PassOptions pass;
  std::optional<std::string> report;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == names::VERIFY_ARGUMENT) pass.verifyAll = true;
    if (argv[i] == names::REPORT_ARGUMENT && i + 1 < argc) report = argv[++i];
  }
  if (!startToolkit(argc, argv)) {
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    return 1;
  }
  int status = 0;
  if (report) {
    showReport(*report, settings.limits.reportBytes);
  } else {
    status = runStarted(routeOutput, settings, pass);
  }
  wxEntryCleanup();
  return status;
}

}  // namespace app
