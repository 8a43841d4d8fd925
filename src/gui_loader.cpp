// The executable's side of the window module: the early switches and the hand-over to a running instance run
// without the GUI toolkit, which is loaded here only when a window is really started.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "ui/gui_entry.h"

namespace zd {

namespace {
constexpr const char* GUI_MODULE = "zephyrdrop_gui.so";

int report_missing_module(const std::string& reason) {
  std::string line = std::string(APP_NAME) + ": Das Fenster kann nicht starten, weil das Modul " + GUI_MODULE +
                     " fehlt oder nicht geladen werden kann (" + reason + ").\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// Where the module lies, relative to the executable: the package's library folder when installed, beside it in
// the build folder. Absolute paths, not the run path: a dlopen through a sanitizer's interceptor loses the
// caller's run path.
std::vector<std::filesystem::path> module_places() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {GUI_MODULE};
  const std::filesystem::path folder = program.parent_path();
  return {(folder / ZD_GUI_MODULE_DIR / GUI_MODULE).lexically_normal(), folder / GUI_MODULE};
}
}  // namespace

int run_desktop_app(int& argc, char** argv, const DesktopStart& start) {
  std::string reason = std::string(GUI_MODULE) + ": nicht gefunden";
  for (const std::filesystem::path& place : module_places()) {
    std::error_code error;
    if (place.is_absolute() && !std::filesystem::exists(place, error)) continue;
    // Never closed: the toolkit's threads and atexit handlers live in the module until the process ends.
    void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return report_missing_module(dlerror());
    auto entry = reinterpret_cast<decltype(&zd_gui_run_desktop_app)>(dlsym(module, ZD_GUI_ENTRY_SYMBOL));
    if (!entry) return report_missing_module(dlerror());
    return entry(&argc, argv, &start);
  }
  return report_missing_module(reason);
}

}  // namespace zd
