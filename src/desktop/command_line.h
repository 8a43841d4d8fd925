#pragma once
// The entry point's logic: switches, hand-over to a running instance, the single-instance guard.
#include <functional>
#include <string>
#include <vector>

namespace zd {

// What the desktop application is started with.
struct DesktopStart {
  std::vector<std::string> share_paths;
  bool background = false;
};
using DesktopLauncher = std::function<int(const DesktopStart&)>;

std::vector<std::string> share_paths_from_argv(const std::vector<std::string>& args);

// The whole of main(): early switches, hand-over, guard, then `launch` (which may create the GUI).
// `args` excludes the program name. Returns the process's exit code.
int run_main(const std::vector<std::string>& args, const DesktopLauncher& launch);

}  // namespace zd
