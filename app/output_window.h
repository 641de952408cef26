// A text sink that shows what is written to it in a window of its own, opened on demand.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <streambuf>
#include <string_view>

class wxCloseEvent;
class wxFrame;
class wxTextCtrl;

namespace app {

// The title of the output window.
inline constexpr const char* OUTPUT_WINDOW_TITLE = "Brannix - standard output and standard error";

// Stands for standard output and standard error when routing is on (make it the rdbuf of both
// streams). The first write opens a 450 by 300 top-level window, without a parent, holding a
// read-only multi-line text area with the text; later writes are appended. When the user closes
// the window it is destroyed and forgotten, and the next write opens a fresh one. Every write
// is painted at once, also while the GUI thread is busy elsewhere: only painting and other
// window-system events are handled then, never user input.
// Must be used on the GUI thread, after the toolkit has started.
class OnDemandOutputWindow : public std::streambuf {
 public:
  OnDemandOutputWindow() = default;
  ~OnDemandOutputWindow() override;
  OnDemandOutputWindow(const OnDemandOutputWindow&) = delete;
  OnDemandOutputWindow& operator=(const OnDemandOutputWindow&) = delete;

  // Shows the text: opens the window when none is open, else appends.
  void write(std::string_view text);

  // The window open now, or null.
  wxFrame* frame() const { return m_frame; }
  // Its text area, or null.
  wxTextCtrl* textArea() const { return m_text; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  void open();
  void onClose(wxCloseEvent& event);

  wxFrame* m_frame = nullptr;
  wxTextCtrl* m_text = nullptr;
};

}  // namespace app
