// Tooltips while the GUI thread waits outside the event loop: the toolkit sees no pointer motion
// then (see processWindowSystemEvents), so it cannot tell that the pointer left a tooltip's
// widget. One implementation per toolkit port.
#pragma once

namespace toolkit {

// Takes every tooltip of this program off the screen at once. A later one shows as usual.
void hideTooltips();
// Whether a tooltip of this program is on the screen. A port whose tooltips need no help: always.
bool tooltipShown();

}  // namespace toolkit
