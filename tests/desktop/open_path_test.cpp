#include "desktop/open_path.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open early on PATH that records its arguments, its session and its output descriptors.
class OpenPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    record_ = dir_.path() / "record";
    test::write_file(dir_.path() / "xdg-open",
                     "#!/bin/sh\n"
                     "out=$(readlink /proc/$$/fd/1)\n"
                     "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;\n"
                     "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\";\n"
                     "  echo \"$out\"; } > '" + (dir_.path() / "record.tmp").string() + "'\n"
                     "mv '" + (dir_.path() / "record.tmp").string() + "' '" + record_.string() + "'\n"
                     "echo noise; echo noise >&2\n");
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  std::vector<std::string> wait_for_record() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir dir_;
  fs::path record_;
  std::string old_path_;
};

TEST_F(OpenPathTest, PathIsOneArgumentWhateverItHolds) {
  const std::string path = "/tmp/a b; echo $(id) `x` 'q' \xc3\xa4.txt";
  open_path(path);
  auto lines = wait_for_record();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], path);
  // A session of its own, and output that goes nowhere.
  auto sid = lines[2].substr(4, lines[2].find(' ') - 4);
  auto pid = lines[2].substr(lines[2].find("pid=") + 4);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(lines[3], "/dev/null");
}

TEST_F(OpenPathTest, RelativePathCannotPassForAnOption) {
  open_path("-h");
  auto lines = wait_for_record();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], (fs::current_path() / "-h").string());
}

// The opener cannot be started: a German sentence, never the system's English words.
TEST_F(OpenPathTest, AnOpenerThatCannotStartFailsInGerman) {
  const fs::path broken = dir_.path() / "broken";
  fs::create_directories(broken);
  test::write_file(broken / "xdg-open", "#!/bin/sh\n");
  fs::permissions(broken / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* label;
    fs::path path_folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not installed", dir_.path() / "empty",
       "Das Programm \u201exdg-open\u201c ist nicht installiert (Paket xdg-utils). Ohne es k\u00f6nnen Dateien und "
       "Ordner nicht mit ihrem Standardprogramm ge\u00f6ffnet werden."},
      {"not executable", broken,
       "Das Programm \u201exdg-open\u201c konnte nicht gestartet werden: Zugriff verweigert."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    setenv("PATH", c.path_folder.c_str(), 1);
    try {
      open_path("/tmp");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace zd
