/*
 * Turns a window's position, size and maximized flag into JSON text and back, and decides whether
 * that position still fits the screens at hand. Saving goes through window_state_text to
 * write_private_file; loading checks the file's kind and size first, then has parse_window_state
 * check each value. An absent file yields nothing, while an unusable one throws. place_on_screens
 * does no file work: it takes the saved rectangle and the present screens and returns a size, plus
 * a position if enough of the window's top would show.
 */
#include "storage/window_state.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/json_text.h"
#include "common/utf8.h"
#include "storage/config_store.h"
#include "storage/files.h"

namespace zd {
namespace fs = std::filesystem;

namespace {

// Far larger than any file of ours; anything bigger is not one and is not read into memory whole.
constexpr std::uintmax_t MAX_FILE_SIZE = 64 * 1024;
// Beyond any desktop of today; a value outside is not a place a window was at.
constexpr int MAX_COORDINATE = 1'000'000;
constexpr int MAX_EXTENT = 100'000;
// The part of the window that must lie on a screen for the user to grab it there: this much of its top band.
constexpr int TOP_BAND = 40;
constexpr int GRAB_WIDTH = 100;
constexpr int GRAB_HEIGHT = 20;

const char* const FOREIGN = "keine Fensterposition von Zephyrdrop";

// Compares the 64-bit value with the bounds before narrowing it, so 4294967297 is refused instead
// of turning into 1. A number written as 5.0 counts as a float and is refused too.
int whole_number(const json& object, const char* key, int low, int high) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) throw std::runtime_error(FOREIGN);
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) throw std::runtime_error(FOREIGN);
  return static_cast<int>(value);
}

// The area that `a` and `b` share; empty (zero size) when they do not meet.
ScreenRect overlap(const ScreenRect& a, const ScreenRect& b) {
  // Edges are half-open: rectangles that merely touch give right == left and so share nothing.
  const long left = std::max(a.x, b.x);
  const long top = std::max(a.y, b.y);
  const long right = std::min(static_cast<long>(a.x) + a.width, static_cast<long>(b.x) + b.width);
  const long bottom = std::min(static_cast<long>(a.y) + a.height, static_cast<long>(b.y) + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

// The minimum wins over the room: fit(1200, 400, 1000) is 1000, but fit(1200, 400, 300) is 400,
// wider than the screen.
int fit(int wanted, int minimum, int room) { return std::max(minimum, std::min(wanted, room)); }

}  // namespace

fs::path window_state_path() { return app_data_dir() / "window.json"; }

std::string window_state_text(const WindowState& state) {
  json object;
  object["x"] = state.normal.x;
  object["y"] = state.normal.y;
  object["width"] = state.normal.width;
  object["height"] = state.normal.height;
  object["maximized"] = state.maximized;
  std::string text = object.dump(2);
#ifdef _WIN32
  // Windows line ends; the parser skips the added '\r' as JSON whitespace, so the text still reads
  // back.
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  return text;
}

// All or nothing: one missing or out-of-range value rejects the whole text, so callers never get a
// half-filled state.
WindowState parse_window_state(std::string_view text) {
  if (!is_valid_utf8(text)) throw std::runtime_error("kein gültiges JSON");
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw std::runtime_error("kein gültiges JSON");
  if (!doc.is_object()) throw std::runtime_error(FOREIGN);
  WindowState state;
  state.normal.x = whole_number(doc, "x", -MAX_COORDINATE, MAX_COORDINATE);
  state.normal.y = whole_number(doc, "y", -MAX_COORDINATE, MAX_COORDINATE);
  state.normal.width = whole_number(doc, "width", 1, MAX_EXTENT);
  state.normal.height = whole_number(doc, "height", 1, MAX_EXTENT);
  const auto maximized = doc.find("maximized");
  if (maximized == doc.end() || !maximized->is_boolean()) throw std::runtime_error(FOREIGN);
  state.maximized = maximized->get<bool>();
  return state;
}

std::optional<WindowState> load_window_state(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  // Must come before the look at ec, which may also be set for a missing file; that case is no
  // error. Since symlink_status does not follow links, a link is refused below as not regular.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw std::runtime_error("nicht lesbar: " + ec.message());
  if (status.type() != fs::file_type::regular) throw std::runtime_error("keine gewöhnliche Datei");
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw std::runtime_error("nicht lesbar: " + ec.message());
  if (size > MAX_FILE_SIZE) throw std::runtime_error(FOREIGN);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without the is_open test, a file that failed to open would read as empty text and be reported
  // as invalid JSON.
  if (!in.is_open() || in.bad()) throw std::runtime_error("nicht lesbar");
  return parse_window_state(text);
}

void save_window_state(const fs::path& file, const WindowState& state) {
  write_private_file(file, window_state_text(state));
}

Placement place_on_screens(const ScreenRect& saved, const std::vector<ScreenRect>& screens, int minimum_width,
                           int minimum_height) {
  const ScreenRect band{saved.x, saved.y, saved.width, std::min(saved.height, TOP_BAND)};
  const ScreenRect* best = nullptr;
  long best_area = 0;
  for (const ScreenRect& screen : screens) {
    const ScreenRect shared = overlap(band, screen);
    const long area = static_cast<long>(shared.width) * shared.height;
    // The demands shrink with the window, so a 60-wide one must show all 60. A 1200-wide window at
    // x = -1150 shows only 50 on a screen starting at 0 and is passed over.
    if (shared.width < std::min(GRAB_WIDTH, saved.width) || shared.height < std::min(GRAB_HEIGHT, band.height))
      continue;
    // On equal areas the earlier screen stays.
    if (area > best_area) {
      best = &screen;
      best_area = area;
    }
  }
  Placement placement;
  // With no match, the first screen only limits the size; without screens, only the minimum
  // applies.
  const ScreenRect* room = best ? best : (screens.empty() ? nullptr : &screens.front());
  placement.width = room ? fit(saved.width, minimum_width, room->width) : std::max(saved.width, minimum_width);
  placement.height = room ? fit(saved.height, minimum_height, room->height) : std::max(saved.height, minimum_height);
  // The saved corner is kept unshifted, even if the window partly hangs off the screen.
  if (best) placement.at = ScreenRect{saved.x, saved.y, placement.width, placement.height};
  return placement;
}

}  // namespace zd
