#pragma once
// Shared test fixtures: a temporary HOME, and a few helpers for files.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zd::test {

// A fresh temporary folder used as HOME (XDG_CONFIG_HOME unset, LOCALAPPDATA unset) for one test.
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
