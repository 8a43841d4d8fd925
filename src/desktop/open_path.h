#pragma once
#include <string>
namespace zd {
// Opens a file or folder (UTF-8 path) with the desktop's associated program and returns at once: ShellExecute
// on Windows, a detached xdg-open on Linux. Fails with a std::runtime_error carrying a German message when the
// opener cannot be started.
void open_path(const std::string& path);
}  // namespace zd
