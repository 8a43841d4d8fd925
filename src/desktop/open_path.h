#pragma once
#include <string>
namespace zd {
// Opens a file or folder with its associated program, detached (xdg-open / ShellExecute).
void open_path(const std::string& path);
}  // namespace zd
