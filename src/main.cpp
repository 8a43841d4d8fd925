// The executable: nothing but the call into the entry point's logic and the window.
#include <string>
#include <vector>

#include "desktop/command_line.h"
#include "desktop/program_start.h"
#include "ui/gui_entry.h"

int main(int argc, char** argv) {
  zd::attach_parent_console();
  const std::vector<std::string> args = zd::program_arguments(argc, argv);
  return zd::run_main(args, [&](const zd::DesktopStart& start) { return zd::run_desktop_app(argc, argv, start); });
}
