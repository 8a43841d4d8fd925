/*
 * Tests how a window's position, size and maximized flag are saved, read back, checked and fitted
 * to the screens at hand. The file tests share the TempHome fixture and go through
 * window_state_path, save_window_state and load_window_state, while the table of refusals feeds
 * its texts straight to parse_window_state. The placement test touches no file: it hands
 * rectangles to place_on_screens and compares the outcome. A missing file loads as an empty
 * optional, whereas content that is not accepted ends in a std::runtime_error.
 */
#include "storage/window_state.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace zd {
namespace {
namespace fs = std::filesystem;

using WindowStateFile = test::TempHome;

TEST_F(WindowStateFile, IsWrittenPrivatelyAndAtomicallyBesideTheSettingsAndReadBack) {
  const fs::path file = window_state_path();
  EXPECT_EQ(file.filename(), "window.json");
  EXPECT_FALSE(load_window_state(file).has_value());  // no file yet: nothing, no failure

  // The negative x checks that a position left of the origin survives the round trip with its
  // sign.
  const WindowState state{{-120, 35, 1200, 860}, true};
  save_window_state(file, state);
  // Windows files end their lines as the settings file does there, with CR LF.
#ifdef _WIN32
  EXPECT_EQ(test::read_file(file),
            "{\r\n  \"x\": -120,\r\n  \"y\": 35,\r\n  \"width\": 1200,\r\n  \"height\": 860,\r\n"
            "  \"maximized\": true\r\n}");
#else
  EXPECT_EQ(test::read_file(file),
            "{\n  \"x\": -120,\n  \"y\": 35,\n  \"width\": 1200,\n  \"height\": 860,\n"
            "  \"maximized\": true\n}");
#endif
  EXPECT_EQ(load_window_state(file), state);
  EXPECT_FALSE(fs::exists(file.parent_path() / "window.tmp"));
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, so only permissions are compared: 0600 lets the owner read
  // and write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  // A leftover temporary file of a save cut short is written over.
  test::write_file(file.parent_path() / "window.tmp", "halb");
  // Every field differs from the state saved before, so reading back any old value would show.
  save_window_state(file, {{1, 2, 900, 700}, false});
  EXPECT_EQ(load_window_state(file), (WindowState{{1, 2, 900, 700}, false}));
  EXPECT_FALSE(fs::exists(file.parent_path() / "window.tmp"));
}

// Two refusals are told apart by their exact text: one for input that does not parse as JSON, one
// for JSON that parses but has the wrong shape, types or ranges. Nothing is converted to fit: 1
// does not pass for a flag, nor 1.5 for a whole number.
TEST_F(WindowStateFile, WhatIsNotOursIsRefusedWithAReason) {
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "kein gültiges JSON"},
      {"cut short", R"({"x": 1, "y": 2, "wid)", "kein gültiges JSON"},
      {"not UTF-8", "{\"x\": 1, \"\xff\": 2}", "kein gültiges JSON"},
      {"an array", "[1, 2, 900, 700]", "keine Fensterposition von Zephyrdrop"},
      {"another program's", R"({"theme": "dark"})", "keine Fensterposition von Zephyrdrop"},
      {"a key missing", R"({"x": 1, "y": 2, "width": 900, "height": 700})", "keine Fensterposition von Zephyrdrop"},
      {"text for a number", R"({"x": "1", "y": 2, "width": 900, "height": 700, "maximized": false})",
       "keine Fensterposition von Zephyrdrop"},
      {"a fraction", R"({"x": 1.5, "y": 2, "width": 900, "height": 700, "maximized": false})",
       "keine Fensterposition von Zephyrdrop"},
      {"no size", R"({"x": 1, "y": 2, "width": 0, "height": 700, "maximized": false})",
       "keine Fensterposition von Zephyrdrop"},
      {"far beyond any screen", R"({"x": 1e12, "y": 2, "width": 900, "height": 700, "maximized": false})",
       "keine Fensterposition von Zephyrdrop"},
      {"beyond int", R"({"x": 9999999999, "y": 2, "width": 900, "height": 700, "maximized": false})",
       "keine Fensterposition von Zephyrdrop"},
      {"a number for the flag", R"({"x": 1, "y": 2, "width": 900, "height": 700, "maximized": 1})",
       "keine Fensterposition von Zephyrdrop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_window_state(c.text);
      // Reached only if the parser returned. This failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.reason);
    }
  }
  // Keys of a later version beside ours do not make the file foreign.
  EXPECT_EQ(parse_window_state(R"({"maximized": false, "height": 700, "width": 900, "y": 2, "x": 1, "screen": "A"})"),
            (WindowState{{1, 2, 900, 700}, false}));
}

TEST_F(WindowStateFile, AFolderOrAHugeFileInItsPlaceIsRefusedUnread) {
  const fs::path file = window_state_path();
  fs::create_directory(file);
  // A folder under this name is an error, unlike no entry at all, which loads as an empty
  // optional.
  EXPECT_THROW(load_window_state(file), std::runtime_error);
  // The folder has to go first, since no file can be written under a name that a folder holds.
  fs::remove(file);
  test::write_file(file, std::string(100 * 1024, ' '));
  EXPECT_THROW(load_window_state(file), std::runtime_error);
}

// Place and size are settled separately. A window at x = -900 that is 1040 wide ends at 140, so
// 140 pixels stay visible and its place is kept; at x = -980 only 60 stay and the place is given
// up. A saved 400 by 300 grows to the minimum of 900 by 700, and 2500 by 1200 shrinks to a
// screen's size even when its place is lost.
TEST(WindowPlacement, KeepsAPlaceOnlyWhereTheUserCanGrabTheWindow) {
  const ScreenRect left{0, 0, 1920, 1040};  // a panel takes the last 40 pixels
  // Begins where the left screen ends and reaches to x = 3200, so a window from 2000 to 3000 lies
  // wholly on it and on no screen once it is gone.
  const ScreenRect right{1920, 0, 1280, 1024};
  const struct {
    const char* name;
    ScreenRect saved;
    std::vector<ScreenRect> screens;
    // Empty when the place is given up; width and height are still expected then.
    std::optional<ScreenRect> at;
    int width, height;
  } cases[] = {
      {"inside", {100, 80, 1040, 800}, {left}, ScreenRect{100, 80, 1040, 800}, 1040, 800},
      {"on the second screen", {2000, 50, 1000, 760}, {left, right}, ScreenRect{2000, 50, 1000, 760}, 1000, 760},
      {"mostly off to the left, 140 pixels left",
       {-900, 10, 1040, 800},
       {left},
       ScreenRect{-900, 10, 1040, 800},
       1040,
       800},
      {"only 60 pixels left", {-980, 10, 1040, 800}, {left}, std::nullopt, 1040, 800},
      {"its top above the screen", {100, -39, 1040, 800}, {left}, std::nullopt, 1040, 800},
      {"its top under the panel", {100, 1030, 1040, 800}, {left}, std::nullopt, 1040, 800},
      {"on a screen unplugged since", {2000, 50, 1000, 760}, {left}, std::nullopt, 1000, 760},
      {"larger than its screen", {1920, 0, 1800, 1200}, {left, right}, ScreenRect{1920, 0, 1280, 1024}, 1280, 1024},
      {"gone, too large for the first screen", {5000, 0, 2500, 1200}, {left, right}, std::nullopt, 1920, 1040},
      {"below the minimum", {10, 10, 400, 300}, {left}, ScreenRect{10, 10, 900, 700}, 900, 700},
      {"no screens known", {10, 10, 1040, 800}, {}, std::nullopt, 1040, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement placement = place_on_screens(c.saved, c.screens, 900, 700);
    EXPECT_EQ(placement.at, c.at);
    EXPECT_EQ(placement.width, c.width);
    EXPECT_EQ(placement.height, c.height);
  }
}

}  // namespace
}  // namespace zd
