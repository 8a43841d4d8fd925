// The executable's side of the window module: the early switches and the hand-over to a running instance run
// without the GUI toolkit, which is loaded here only when a window is really started.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "common/constants.h"
#include "ui/gui_entry.h"

namespace zd {

namespace {
// Found through the executable's run path: beside it in the build folder, in the package's library folder when
// installed (see CMakeLists.txt).
constexpr const char* GUI_MODULE = "zephyrdrop_gui.so";

int report_missing_module(const char* reason) {
  std::string line = std::string(APP_NAME) + ": Das Fenster kann nicht starten, weil das Modul " + GUI_MODULE +
                     " fehlt oder nicht geladen werden kann (" + (reason ? reason : "unbekannter Fehler") + ").\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
}  // namespace

int run_desktop_app(int& argc, char** argv, const DesktopStart& start) {
  // Never closed: the toolkit's threads and atexit handlers live in the module until the process ends.
  void* module = dlopen(GUI_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!module) return report_missing_module(dlerror());
  auto entry = reinterpret_cast<decltype(&zd_gui_run_desktop_app)>(dlsym(module, ZD_GUI_ENTRY_SYMBOL));
  if (!entry) return report_missing_module(dlerror());
  return entry(&argc, argv, &start);
}

}  // namespace zd
