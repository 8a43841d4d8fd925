#pragma once
#include <string>
namespace zd {
// Opens a file or folder (UTF-8 path) with the desktop's associated program and returns at once: ShellExecute
// on Windows, a detached xdg-open on Linux. Fails with a std::runtime_error carrying a German message when the
// opener cannot be started.
void open_path(const std::string& path);

// What a person reads when the desktop has no program for the file or folder.
inline constexpr const char* NO_OPENER_TEXT = "Kein Programm zum \u00d6ffnen gefunden.";

// The same, but waits until the opener has handed the path on (on Linux until xdg-open ends, which may take as
// long as the opened program runs on a desktop without its own opener service): for a worker thread, never for
// the UI thread. Fails with NO_OPENER_TEXT when the desktop has no program for it.
void open_path_and_wait(const std::string& path);
}  // namespace zd
