// Progress in the registry window's status bar while long work runs: a text and a gauge beside
// it. At rest the bar is as it was made: one empty field.
#pragma once

#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <optional>

namespace registry {

class StatusProgress {
 public:
  // The gauge's width in the bar.
  static constexpr int GAUGE_WIDTH = 60;

  // `bar` has one field and outlives this.
  explicit StatusProgress(wxStatusBar& bar);
  StatusProgress(const StatusProgress&) = delete;
  StatusProgress& operator=(const StatusProgress&) = delete;

  // Shows `text`, or `brief` when `text` does not fit the field, and `fraction` (0 to 1) in the
  // gauge; none: no gauge. A text cut at the field's end is the bar's tooltip (the toolkit's
  // own, wxSTB_SHOW_TIPS). Nothing is redrawn for an unchanged show.
  void show(const wxString& text, const wxString& brief, std::optional<double> fraction);
  // Back to rest: one empty field, no gauge, no tooltip.
  void clear();
  // The gauge while one is shown, else null.
  wxGauge* gauge() const { return m_gauge; }

 private:
  void showGauge(double fraction);
  void hideGauge();
  void placeGauge();

  wxStatusBar& m_bar;
  wxGauge* m_gauge = nullptr;  // a child of m_bar, while shown
  wxString m_shown;
};

}  // namespace registry
