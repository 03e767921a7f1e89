// A test helper under wine: finds brae's hidden tray window and sends it what Windows or the
// menu would.
//   traypost find          waits up to 60 s for the window; exit 0 when found
//   traypost command N     posts the menu command N (as WM_COMMAND)
//   traypost endsession    asks, then tells the window that the session ends
//   traypost gone          waits up to 30 s for the window to go; exit 0 when gone

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HWND findTray() { return ::FindWindowW(L"BraeTray", L"BraeTray"); }

bool waitFor(bool present, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if ((findTray() != nullptr) == present) return true;
    ::Sleep(100);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* verb = argv[1];
  if (std::strcmp(verb, "find") == 0) return waitFor(true, 60) ? 0 : 1;
  if (std::strcmp(verb, "gone") == 0) return waitFor(false, 30) ? 0 : 1;
  const HWND tray = findTray();
  if (tray == nullptr) {
    std::fprintf(stderr, "no tray window\n");
    return 1;
  }
  if (std::strcmp(verb, "command") == 0 && argc > 2) {
    return ::PostMessageW(tray, WM_COMMAND, static_cast<WPARAM>(std::atoi(argv[2])), 0) ? 0 : 1;
  }
  if (std::strcmp(verb, "endsession") == 0) {
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer);
    std::printf("query answer %d\n", static_cast<int>(answer));
    ::SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, nullptr);
    return answer == 1 ? 0 : 1;
  }
  return 2;
}
