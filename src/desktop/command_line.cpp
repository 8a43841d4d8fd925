#include "desktop/command_line.h"

namespace zd {
int run_main(const std::vector<std::string>&, const DesktopLauncher& launch) { return launch(DesktopStart{}); }
}  // namespace zd
