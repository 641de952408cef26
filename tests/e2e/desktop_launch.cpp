// Starts the program of a desktop entry file as a file manager or a desktop menu does, through
// GLib's desktop entry support (which fills in %k, the entry's own file); for the start-script
// tests. Usage: desktop-launch FILE.desktop. Status 0 once the program is started.
#include <gio/gdesktopappinfo.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop-launch FILE.desktop\n");
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (info == nullptr) {
    std::fprintf(stderr, "desktop-launch: %s is no usable desktop entry\n", argv[1]);
    return 1;
  }
  GError* error = nullptr;
  const bool started = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (!started) {
    std::fprintf(stderr, "desktop-launch: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(info);
  return started ? 0 : 1;
}
