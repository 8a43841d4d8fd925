#pragma once
// Shared test fixtures: a temporary HOME, and a few helpers for files.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zd::test {

// The variable that names the home folder: USERPROFILE on Windows, HOME elsewhere.
#ifdef _WIN32
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr const char* HOME_VARIABLE = "HOME";
#endif

// The environment, in UTF-8 on both systems (the wide environment on Windows).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
std::optional<std::string> get_env(const std::string& name);
// This process's id, for names that must differ between test processes running side by side.
unsigned long process_id();
// A path's text in UTF-8 (not in the ANSI code page, as path::string() gives it on Windows).
std::string utf8_of(const std::filesystem::path& path);

// Where the settings folder lands for a home folder when LOCALAPPDATA and XDG_CONFIG_HOME are unset: its base
// (AppData/Local on Windows, .config elsewhere) and the folder itself (the base, then Zephyrdrop).
std::filesystem::path settings_base_in(const std::filesystem::path& home);
inline std::filesystem::path settings_dir_in(const std::filesystem::path& home) {
  return settings_base_in(home) / "Zephyrdrop";
}

// A fresh temporary folder used as the home folder (XDG_CONFIG_HOME unset, LOCALAPPDATA unset) for one test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path home;

 private:
  std::string old_home_;
  bool had_home_ = false;
};

// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls a condition until it holds or the deadline passes; returns whether it held.
bool eventually(const std::function<bool()>& condition, double seconds = 5.0);

std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> folder_names(const std::filesystem::path& folder);
void write_file(const std::filesystem::path& path, const std::string& content);
// Folder of the source tree (for golden files) and of the build tree (for helper programs).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace zd::test
