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
    test::set_env("PATH", test::utf8_of(dir_.path().string() + ":" + old_path_));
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

TEST_F(OpenPathTest, MissingOpenerIsAnError) {
  test::set_env("PATH", test::utf8_of(dir_.path() / "empty"));
  EXPECT_THROW(open_path("/tmp"), std::system_error);
}

}  // namespace
}  // namespace zd
