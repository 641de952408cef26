#include "registry/status_progress.h"

#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cmath>

#include "toolkit/tooltips.h"

namespace registry {

namespace {

constexpr int GAUGE_RANGE = 1000;
constexpr int TEXT_MARGIN = 2;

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
  // The bar cuts what is wider than the field less a margin of 2 on either side, and less the
  // size grip in the last field.
  int room = field.GetWidth() - 2 * TEXT_MARGIN;
  const auto* frame = dynamic_cast<const wxTopLevelWindow*>(wxGetTopLevelParent(&m_bar));
  if (m_bar.GetFieldsCount() == 1 && m_bar.HasFlag(wxSTB_SIZEGRIP) && frame != nullptr &&
      frame->HasFlag(wxRESIZE_BORDER) && !frame->IsMaximized()) {
    room -= m_bar.GetClientSize().GetHeight() - 2;
  }
  return m_bar.GetTextExtent(text).GetWidth() <= room;
}

void StatusProgress::show(const std::vector<wxString>& texts, std::optional<double> fraction) {
  if (fraction) {
    showGauge(*fraction);
  } else {
    hideGauge();
  }
  showFitting(texts.empty() ? m_rest : texts);
  showTip(texts.empty() ? wxString() : texts.front());
}

void StatusProgress::setRest(std::vector<wxString> texts) { m_rest = std::move(texts); }

void StatusProgress::clear() {
  hideGauge();
  showFitting(m_rest);
  showTip(wxEmptyString);
}

void StatusProgress::showFitting(const std::vector<wxString>& texts) {
  if (texts.empty()) {
    showText(wxEmptyString);
    return;
  }
  auto shown = texts.begin();
  while (shown + 1 != texts.end() && !fits(*shown)) ++shown;
  showText(*shown);
}

void StatusProgress::showText(const wxString& text) {
  if (text == m_shown) return;
  m_bar.SetStatusText(text);
  m_shown = text;
}

// Outside the event loop the toolkit sees no pointer motion: a tooltip shows only through the
// query each new text makes, and would stay on the screen, as it was, once the pointer left. So
// the tooltip is set only while the pointer is over the bar, and taken off the screen as soon as
// it is elsewhere. A new text restarts the toolkit's delay before a tooltip shows: a tooltip set
// keeps its text until it is on the screen, and follows the text from then on.
void StatusProgress::showTip(const wxString& tip) {
  if (tip.empty() || !pointerOver(m_bar)) {
    if (m_tip.empty()) return;
    m_bar.UnsetToolTip();
    toolkit::hideTooltips();
    m_tip.clear();
    return;
  }
  if (tip == m_tip || (!m_tip.empty() && !toolkit::tooltipShown())) return;
  m_bar.SetToolTip(tip);
  m_tip = tip;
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
