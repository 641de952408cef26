// The game client as the end-to-end tests start it on Windows: writes its arguments, one a line,
// to args.txt, then "shown" or "hidden" to window.txt: whether the registry window is on the
// screen while it runs. window.txt is put in place whole, last, so that its presence says both
// are written.
#include <windows.h>

#include <fstream>

#include "tests/support/launcher_texts.h"

int main(int argc, char** argv) {
  {
    std::ofstream args("args.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
  }
  HWND registry = FindWindowA(nullptr, testsupport::REGISTRY_TITLE);
  const bool shown = registry != nullptr && IsWindowVisible(registry);
  {
    std::ofstream window("window.tmp", std::ios::binary);
    window << (shown ? "shown\n" : "hidden\n");
  }
  return MoveFileExW(L"window.tmp", L"window.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
