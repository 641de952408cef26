#include "registry/status_progress.h"

#include <wx/utils.h>
#include <wx/window.h>

#include <cmath>

namespace registry {

namespace {

constexpr int GAUGE_RANGE = 1000;

// Whether the pointer is over `window` or one of its children.
bool pointerOver(const wxWindow& window) {
  wxPoint at;
  for (const wxWindow* under = wxFindWindowAtPointer(at); under != nullptr;
       under = under->GetParent()) {
    if (under == &window) return true;
  }
  return false;
}

}  // namespace

StatusProgress::StatusProgress(wxStatusBar& bar) : m_bar(bar) {}

bool StatusProgress::fits(const wxString& text) const {
  wxRect field;
  m_bar.GetFieldRect(0, field);
  return m_bar.GetTextExtent(text).GetWidth() + TEXT_MARGIN <= field.GetWidth();
}

void StatusProgress::show(const std::vector<wxString>& texts, std::optional<double> fraction) {
  if (fraction) {
    showGauge(*fraction);
  } else {
    hideGauge();
  }
  if (texts.empty()) {
    showText(m_rest);
    showTip(wxEmptyString);
    return;
  }
  auto shown = texts.begin();
  while (shown + 1 != texts.end() && !fits(*shown)) ++shown;
  showText(*shown);
  showTip(texts.front());
}

void StatusProgress::setRest(const wxString& text) { m_rest = text; }

void StatusProgress::clear() {
  hideGauge();
  showText(m_rest);
  showTip(wxEmptyString);
}

void StatusProgress::showText(const wxString& text) {
  if (text == m_shown) return;
  m_bar.SetStatusText(text);
  m_shown = text;
}

// The toolkit shows a tooltip only while it sees the pointer, and sees it move only while its
// event loop runs: outside it, a tooltip set while the pointer is elsewhere would stay on the
// screen as it was.
void StatusProgress::showTip(const wxString& tip) {
  const wxString wanted = !tip.empty() && pointerOver(m_bar) ? tip : wxString();
  if (wanted == m_tip) return;
  if (wanted.empty()) {
    m_bar.UnsetToolTip();
  } else {
    m_bar.SetToolTip(wanted);
  }
  m_tip = wanted;
}

void StatusProgress::showGauge(double fraction) {
  if (m_gauge == nullptr) {
    const int widths[] = {-1, GAUGE_WIDTH};
    m_bar.SetFieldsCount(2, widths);
    m_gauge = new wxGauge(&m_bar, wxID_ANY, GAUGE_RANGE);
  }
  // Placed at each show, so that it follows a resized window.
  placeGauge();
  const int value = static_cast<int>(std::lround(fraction * GAUGE_RANGE));
  if (value != m_gauge->GetValue()) m_gauge->SetValue(value);
}

void StatusProgress::hideGauge() {
  if (m_gauge == nullptr) return;
  m_gauge->Destroy();
  m_gauge = nullptr;
  m_bar.SetFieldsCount(1);
}

void StatusProgress::placeGauge() {
  if (m_gauge == nullptr) return;
  wxRect field;
  if (m_bar.GetFieldRect(1, field) && field.Deflate(2) != m_gauge->GetRect()) {
    m_gauge->SetSize(field.Deflate(2));
  }
}

}  // namespace registry
