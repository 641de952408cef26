// Progress in the registry window's status bar while long work runs: a text, its whole in the
// bar's tooltip, and a gauge beside it. At rest the bar is as it was made: one empty field, no
// tooltip.
#pragma once

#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <optional>

namespace registry {

class StatusProgress {
 public:
  // The gauge's width in the bar.
  static constexpr int GAUGE_WIDTH = 60;

  // `bar` has one field, outlives this, and is made without wxSTB_SHOW_TIPS (the tooltip is
  // this one's).
  explicit StatusProgress(wxStatusBar& bar);
  StatusProgress(const StatusProgress&) = delete;
  StatusProgress& operator=(const StatusProgress&) = delete;

  // Shows `text`, or `brief` when `text` does not fit the field, with `text` as the bar's
  // tooltip, and `fraction` (0 to 1) in the gauge; none: no gauge. Nothing is redrawn for an
  // unchanged show.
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
  wxString m_tip;
};

}  // namespace registry
