// GTK 3: a tooltip is a window of its own, shown while the toolkit holds it visible.
#include <gtk/gtk.h>

#include <string_view>

#include "toolkit/tooltips.h"

namespace toolkit {

namespace {

// Calls `each` with every tooltip window that is visible; GTK counts its tooltip as shown while
// its window is.
template <class Each>
void forShownTooltips(Each each) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    auto* window = static_cast<GtkWidget*>(at->data);
    if (std::string_view(G_OBJECT_TYPE_NAME(window)) == "GtkTooltipWindow" &&
        gtk_widget_get_visible(window)) {
      each(window);
    }
  }
  g_list_free(windows);
}

}  // namespace

void hideTooltips() {
  forShownTooltips([](GtkWidget* window) { gtk_widget_hide(window); });
}

bool tooltipShown() {
  bool shown = false;
  forShownTooltips([&shown](GtkWidget*) { shown = true; });
  return shown;
}

}  // namespace toolkit
