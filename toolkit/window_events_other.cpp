// Toolkit ports other than GTK: the toolkit's own sorting of events, which keeps user input
// for later.
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <thread>

#include "toolkit/window_events.h"

namespace toolkit {

void processWindowSystemEvents() {
  // Handlers run by the yield, or paints run by Update(), may call this function again; the flag
  // makes such a nested call return at once instead of yielding inside a yield.
  static bool processing = false;
  if (processing || wxTheApp == nullptr) return;
  processing = true;
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
    loop->YieldFor(wxEVT_CATEGORY_UI);
  } else {
    wxGUIEventLoop temporary;
    temporary.YieldFor(wxEVT_CATEGORY_UI);
  }
  for (wxWindow* window : wxTopLevelWindows) {
    if (window->IsShown()) window->Update();
  }
  processing = false;
}

bool waitUntilOnScreen(wxTopLevelWindow& window, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    processWindowSystemEvents();
    if (window.IsShownOnScreen()) return true;
    // Tested only after one round of events and a look at the window, so a bound of zero still
    // gets one full try.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace toolkit
