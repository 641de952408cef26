#include "app/output_window.h"

#include <wx/frame.h>
#include <wx/textctrl.h>

#include "toolkit/window_events.h"

namespace app {

namespace {

// Text as written is bytes; show UTF-8 as such and anything else byte for byte as Latin-1,
// so no write ever shows as nothing.
wxString toText(std::string_view bytes) {
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty() && !bytes.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

}  // namespace

OnDemandOutputWindow::~OnDemandOutputWindow() {
  if (m_frame != nullptr) m_frame->Unbind(wxEVT_CLOSE_WINDOW, &OnDemandOutputWindow::onClose, this);
}

void OnDemandOutputWindow::open() {
  m_frame = new wxFrame(nullptr, wxID_ANY, OUTPUT_WINDOW_TITLE, wxDefaultPosition,
                        wxSize(450, 300), wxDEFAULT_FRAME_STYLE);
  m_text = new wxTextCtrl(m_frame, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY);
  m_frame->Bind(wxEVT_CLOSE_WINDOW, &OnDemandOutputWindow::onClose, this);
}

void OnDemandOutputWindow::onClose(wxCloseEvent& event) {
  m_frame = nullptr;
  m_text = nullptr;
  event.Skip();  // the frame's own handling destroys it
}

void OnDemandOutputWindow::write(std::string_view text) {
  if (m_frame == nullptr) {
    open();
    m_text->SetValue(toText(text));
    m_frame->Show();
  } else {
    m_text->AppendText(toText(text));
  }
  toolkit::processWindowSystemEvents();
}

std::streamsize OnDemandOutputWindow::xsputn(const char* s, std::streamsize n) {
  write(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

OnDemandOutputWindow::int_type OnDemandOutputWindow::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  write(std::string_view(&ch, 1));
  return c;
}

}  // namespace app
