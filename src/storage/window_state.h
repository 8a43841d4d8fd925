#pragma once
// Where the main window stood when it was last shown: window.json in the settings folder, beside config.json
// (whose format it leaves alone), and the rule that decides whether a saved place still lies on a screen.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// A rectangle in screen pixels: top-left corner and size.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The window's frame-less area in its normal (not maximised) state, and whether it was maximised.
struct WindowState {
  ScreenRect normal;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// window.json in the settings folder (which it creates). Throws std::system_error.
std::filesystem::path window_state_path();

// The file's text: one JSON object, two blanks of indent, the platform's line end.
std::string window_state_text(const WindowState& state);
// The state a text holds. Throws std::runtime_error with the user's German reason when the text is not JSON or
// not a window state of ours (keys missing, wrong types, sizes out of range).
WindowState parse_window_state(std::string_view text);

// The saved state; nothing when there is no file. Throws std::runtime_error with the German reason when the file
// cannot be read or holds something else (the caller ignores it and says so).
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Writes the state atomically and privately, like config.json. Throws std::system_error.
void save_window_state(const std::filesystem::path& file, const WindowState& state);

// Where a saved state goes on the screens there are now (their available areas, the window system's panels left
// out): its size, at least `minimum` and at most the screen it lands on; its position only when enough of its top
// band lies on one of the screens that the user can grab it there, otherwise nothing (the window system places it).
struct Placement {
  int width = 0;
  int height = 0;
  std::optional<ScreenRect> at;  // the whole rectangle when the position is kept
};
Placement place_on_screens(const ScreenRect& saved, const std::vector<ScreenRect>& screens, int minimum_width,
                           int minimum_height);

}  // namespace zd
