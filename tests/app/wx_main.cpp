// Test entry for suites that need the toolkit: starts it on the display before the tests run.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "these tests need a display (run them under xvfb-run)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  int status = RUN_ALL_TESTS();
  wxEntryCleanup();
  return status;
}
