// Toolkit ports other than GTK: the toolkit's own sorting of events, which keeps user input
// for later. On Windows, except a request to close a window: Windows sends that as a system
// command (the close box, Alt+F4, the window menu, and Wine for the window manager's close
// request), which the toolkit counts as user input.
#if defined(_WIN32)
#include <windows.h>
#endif
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <thread>

#include "toolkit/window_events.h"

namespace toolkit {

namespace {

// Hands the close requests at the head of the system commands waiting to their windows.
void deliverCloseRequests() {
#if defined(_WIN32)
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE) &&
         (message.wParam & 0xFFF0) == SC_CLOSE) {
    PeekMessageW(&message, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE);
    DispatchMessageW(&message);
  }
#endif
}

}  // namespace

void processWindowSystemEvents() {
  static bool processing = false;
  if (processing || wxTheApp == nullptr) return;
  processing = true;
  deliverCloseRequests();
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
