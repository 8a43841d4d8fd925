#pragma once
// The window's entry, declared without the GUI toolkit's headers: the executable calls it through a loader that
// brings the toolkit in only when a window is really wanted.
#include "desktop/command_line.h"

namespace zd {

// Creates the application object and runs the GUI toolkit's main loop until the window is destroyed. Without a
// display it ends with a one-line German message on standard error and exit code 1.
int run_desktop_app(int& argc, char** argv, const DesktopStart& start);

}  // namespace zd

// The one symbol the window module exports; the loader looks it up by this name.
#define ZD_GUI_ENTRY_SYMBOL "zd_gui_run_desktop_app"
extern "C" int zd_gui_run_desktop_app(int* argc, char** argv, const zd::DesktopStart* start);
