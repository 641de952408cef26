// GTK 3 on X11: the window-system events are sorted at the GDK level, as they leave the queue.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/toplevel.h>

#include <thread>
#include <vector>

#include "toolkit/window_events.h"

namespace toolkit {

namespace {

// Whether the event is the window system's business rather than the user's. Everything else
// (keys, buttons, pointer motion and crossing, scrolling, touch, drag and drop) is user input.
bool isWindowSystemEvent(GdkEventType type) {
  switch (type) {
    case GDK_EXPOSE:
    case GDK_DAMAGE:
    case GDK_CONFIGURE:
    case GDK_MAP:
    case GDK_UNMAP:
    case GDK_VISIBILITY_NOTIFY:
    case GDK_WINDOW_STATE:
    case GDK_PROPERTY_NOTIFY:
    case GDK_SETTING:
    case GDK_FOCUS_CHANGE:
    case GDK_GRAB_BROKEN:
    case GDK_DELETE:
    case GDK_DESTROY:
    case GDK_SELECTION_CLEAR:
    case GDK_SELECTION_REQUEST:
    case GDK_SELECTION_NOTIFY:
    case GDK_OWNER_CHANGE:
      return true;
    default:
      return false;
  }
}

// The longest that one round of event processing may take.
constexpr std::chrono::milliseconds ROUND_BOUND{50};

// Events held back during one round, put back at its end.
std::vector<GdkEvent*> g_held;
bool g_processing = false;

extern "C" void sortEvent(GdkEvent* event, gpointer) {
  if (isWindowSystemEvent(event->type)) {
    gtk_main_do_event(event);
  } else if (event->type != GDK_NOTHING) {
    g_held.push_back(gdk_event_copy(event));
  }
}

extern "C" gboolean countDraw(GtkWidget*, cairo_t*, gpointer draws) {
  ++*static_cast<int*>(draws);
  return FALSE;
}

// Whether the X server shows the window (it and all its ancestors are mapped).
bool isViewable(wxTopLevelWindow& window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window.GetHandle());
  if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) return window.IsShownOnScreen();
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow),
                           &attributes) == 0) {
    return false;
  }
  return attributes.map_state == IsViewable;
}

}  // namespace

void processWindowSystemEvents() {
  if (g_processing || wxTheApp == nullptr) return;
  g_processing = true;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);

  gdk_event_handler_set(sortEvent, nullptr, nullptr);
  // EventsPending() leaves the toolkit's own idle work (wx events, deferred deletions) aside.
  // The bound keeps a source that is always ready from holding the caller here.
  const auto deadline = std::chrono::steady_clock::now() + ROUND_BOUND;
  while (wxTheApp->EventsPending() && std::chrono::steady_clock::now() < deadline) {
    gtk_main_iteration_do(FALSE);
  }
  // GTK's own handler again, as gtk_init() set it (it ignores the data argument).
  gdk_event_handler_set(
      reinterpret_cast<GdkEventFunc>(reinterpret_cast<void (*)()>(gtk_main_do_event)), nullptr,
      nullptr);
  if (!g_held.empty()) {
    GdkDisplay* display = gdk_display_get_default();
    for (GdkEvent* event : g_held) {
      gdk_display_put_event(display, event);  // copies it
      gdk_event_free(event);
    }
    g_held.clear();
  }

  // A frame the frame clock holds back for its pace would otherwise wait for a later pass.
  for (wxWindow* window : wxTopLevelWindows) {
    if (window->IsShown()) window->Update();
  }
  g_processing = false;
}

bool waitUntilOnScreen(wxTopLevelWindow& window, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  GtkWidget* widget = window.GetHandle();
  int draws = 0;
  const gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(countDraw), &draws);
  bool viewable = false;
  bool painted = false;
  for (;;) {
    processWindowSystemEvents();
    if (!viewable && isViewable(window)) {
      viewable = true;
      // Whatever was painted before the server showed the window is lost: paint it anew.
      draws = 0;
      gtk_widget_queue_draw(widget);
      continue;
    }
    painted = viewable && draws > 0;
    if (painted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g_signal_handler_disconnect(widget, handler);
  return painted;
}

}  // namespace toolkit
