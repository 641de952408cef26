// Toolkit ports other than GTK: their tooltips follow the pointer through the window system's own
// messages, which the toolkit handles while it waits.
#include "toolkit/tooltips.h"

namespace toolkit {

void hideTooltips() {}

bool tooltipShown() { return true; }

}  // namespace toolkit
