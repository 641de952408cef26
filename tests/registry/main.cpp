// The registry tests' entry: starts the toolkit (when there is a display) before the tests run.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include "tests/registry/gui_support.h"
#include "tests/registry/hold_display.h"

namespace {

bool g_gui = false;

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

void failOnAssert(const wxString& file, int line, const wxString& function, const wxString& cond,
                  const wxString& message) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion " << cond.utf8_string() << " in " << function.utf8_string() << ": "
      << message.utf8_string();
}

}  // namespace

bool registrytest::guiAvailable() { return g_gui; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display; the build lists them where there may be none.
  if (!GTEST_FLAG_GET(list_tests)) {
    registrytest::holdDisplay();
    wxLog::SetActiveTarget(new wxLogStderr);
    wxApp::SetInstance(new TestApp);
    g_gui = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    if (g_gui) wxSetAssertHandler(failOnAssert);
  }
  const int result = RUN_ALL_TESTS();
  if (g_gui) {
    wxTheApp->OnExit();
    wxEntryCleanup();
  }
  return result;
}
