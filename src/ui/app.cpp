#include "ui/app.h"

#include <QApplication>

namespace zd {
int run_desktop_app(int& argc, char** argv, const DesktopStart&) {
  QApplication application(argc, argv);
  return 0;
}
}  // namespace zd
