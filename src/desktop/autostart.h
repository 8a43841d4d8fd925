#pragma once
// Start at login: the XDG autostart file on Linux, the value under the Run key on Windows.
#include <string>
namespace zd {
}  // namespace zd
