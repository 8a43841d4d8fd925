// The executable: nothing but the call into the entry point's logic and the window.
#include <string>
#include <vector>

#include "desktop/command_line.h"
#include "ui/gui_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zd::run_main(args, [&](const zd::DesktopStart& start) { return zd::run_desktop_app(argc, argv, start); });
}
