// The executable of a build without the window (ZD_BUILD_UI=OFF): a start that would open the window says how
// to start Zephyrdrop instead.
#include <cstdio>

#include "ui/gui_entry.h"

namespace zd {

int run_desktop_app(int&, char**, const DesktopStart&) {
  std::fputs(
      "Zephyrdrop: Dieses Zephyrdrop ist ohne Fenster gebaut. Start ohne Fenster: „zephyrdrop --headless“; "
      "Befehle: „zephyrdrop --help“.\n",
      stderr);
  return 1;
}

}  // namespace zd
