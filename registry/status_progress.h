// Progress in the registry window's status bar while long work runs: a text that fits the field,
// its whole in the bar's tooltip, and a gauge beside it. At rest the bar shows its resting text
// (none until one is set: one empty field, as it was made), no gauge and no tooltip.
#pragma once

#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <optional>
#include <vector>

namespace registry {

class StatusProgress {
 public:
  // The gauge's width in the bar: narrow, so that the text has room in the fitted window.
  static constexpr int GAUGE_WIDTH = 48;

  // `bar` has one field, outlives this, and is made without wxSTB_SHOW_TIPS (the tooltip is
  // this one's).
  explicit StatusProgress(wxStatusBar& bar);
  StatusProgress(const StatusProgress&) = delete;
  StatusProgress& operator=(const StatusProgress&) = delete;

  // Shows the first of `texts` (the whole text, then shorter forms of it) that fits the field,
  // the last when none does, and `fraction` (0 to 1) in the gauge; none: no gauge. The first is
  // the bar's tooltip while the pointer is over the bar (a tooltip set but not yet on the screen
  // keeps its text until it is); once the pointer is elsewhere, the tooltip is taken off the
  // screen at the next show, so that none stays there while user input waits. Nothing is redrawn
  // for an unchanged show.
  void show(const std::vector<wxString>& texts, std::optional<double> fraction);
  // Shows `text`, or `brief` when `text` does not fit.
  void show(const wxString& text, const wxString& brief, std::optional<double> fraction) {
    show(std::vector<wxString>{text, brief}, fraction);
  }
  // The text the bar shows at rest from now on: the first of `texts` that fits, as for show().
  void setRest(std::vector<wxString> texts);
  // Back to rest: the resting text in one field, no gauge, no tooltip.
  void clear();
  // The gauge while one is shown, else null.
  wxGauge* gauge() const { return m_gauge; }
  // Whether `text` fits the text field as the bar is now, whole, as the bar draws it (beside its
  // margins and the size grip).
  bool fits(const wxString& text) const;

 private:
  void showFitting(const std::vector<wxString>& texts);
  void showText(const wxString& text);
  void showTip(const wxString& tip);
  void showGauge(double fraction);
  void hideGauge();
  void placeGauge();

  wxStatusBar& m_bar;
  wxGauge* m_gauge = nullptr;  // a child of m_bar, while shown
  wxString m_shown;
  wxString m_tip;  // as set on the bar
  std::vector<wxString> m_rest;
};

}  // namespace registry
