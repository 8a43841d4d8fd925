#pragma once
// The entry point's logic: switches, hand-over to a running instance, the single-instance guard.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "desktop/single_instance.h"

namespace zd {

// What the desktop application is started with.
struct DesktopStart {
  std::vector<std::string> share_paths;
  bool background = false;
};
// Runs the desktop application to its end; returns the exit code (0 after a normal run).
using DesktopLauncher = std::function<int(const DesktopStart&)>;

// Where the requests to a running instance go. The program always uses the defaults; test hosts that listen
// elsewhere pass their own port.
struct EntryOptions {
  std::uint16_t http_port = HTTP_PORT;
  InstanceGuardSeams guard;  // tests: a guard of their own and no message box
};

// Every argument after the first "--share" that is neither empty nor begins with "--", in order.
std::vector<std::string> share_paths_from_argv(const std::vector<std::string>& args);

// `path` made absolute against the current folder (Windows: with its drive), unchanged when already absolute.
std::string absolute_share_path(const std::string& path);

// The whole of main(): early switches, hand-over, guard, then `launch` (which may create the GUI).
// Nothing before `launch` touches the GUI toolkit. `args` excludes the program name. Returns the exit code.
int run_main(const std::vector<std::string>& args, const DesktopLauncher& launch);
int run_main(const std::vector<std::string>& args, const DesktopLauncher& launch, const EntryOptions& options);

}  // namespace zd
