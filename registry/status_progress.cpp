#include "registry/status_progress.h"

#include <cmath>

namespace registry {

namespace {

constexpr int GAUGE_RANGE = 1000;
// Room the field keeps around its text.
constexpr int TEXT_MARGIN = 8;

}  // namespace

StatusProgress::StatusProgress(wxStatusBar& bar) : m_bar(bar) {}

void StatusProgress::show(const wxString& text, const wxString& brief,
                          std::optional<double> fraction) {
  if (fraction) {
    showGauge(*fraction);
  } else {
    hideGauge();
  }
  wxRect field;
  m_bar.GetFieldRect(0, field);
  const bool fits = m_bar.GetTextExtent(text).GetWidth() + TEXT_MARGIN <= field.GetWidth();
  const wxString& shown = fits ? text : brief;
  if (shown != m_shown) {
    m_bar.SetStatusText(shown);
    m_shown = shown;
  }
  if (text != m_tip) {
    m_bar.SetToolTip(text);
    m_tip = text;
  }
}

void StatusProgress::clear() {
  hideGauge();
  m_bar.SetStatusText(wxEmptyString);
  m_bar.UnsetToolTip();
  m_tip.clear();
  m_shown.clear();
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
