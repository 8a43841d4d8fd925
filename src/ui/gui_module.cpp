// The window module: everything that needs the GUI toolkit, loaded by the executable only for a window start.
#include "ui/gui_entry.h"

extern "C" int zd_gui_run_desktop_app(int* argc, char** argv, const zd::DesktopStart* start) {
  return zd::run_desktop_app(*argc, argv, *start);
}
