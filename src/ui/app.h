#pragma once
#include "desktop/command_line.h"
namespace zd {
// Creates the application object and runs the GUI toolkit's main loop until the window is destroyed.
int run_desktop_app(int& argc, char** argv, const DesktopStart& start);
}  // namespace zd
