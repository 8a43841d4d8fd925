#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public test::TempHome {
 protected:
  fs::path lock_file() { return home / ".config" / "Zephyrdrop" / "instance.lock"; }
};

// flock locks belong to open file descriptions, so a second open in this process competes like another process.
TEST_F(SingleInstanceTest, SecondAcquireFailsWhileTheFirstHoldsTheLock) {
  ASSERT_TRUE(acquire_single_instance());
  EXPECT_TRUE(fs::is_regular_file(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_FALSE(acquire_single_instance());

  int other = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock must still be held";
  ::close(other);
}

TEST_F(SingleInstanceTest, LockHeldByAnotherDescriptionRefuses) {
  fs::create_directories(lock_file().parent_path());
  int other = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(acquire_single_instance());
  ::close(other);
  EXPECT_TRUE(acquire_single_instance()) << "free again once the holder is gone";
}

TEST_F(SingleInstanceTest, UnusableLockFileRefuses) {
  fs::create_directories(lock_file());  // a folder where the file should be
  EXPECT_FALSE(acquire_single_instance());
}

TEST_F(SingleInstanceTest, UnusableSettingsFolderRefuses) {
  test::write_file(home / "file", "");
  setenv("HOME", (home / "file").c_str(), 1);
  EXPECT_FALSE(acquire_single_instance());
}

TEST_F(SingleInstanceTest, LockIsNotInheritedByChildPrograms) {
  ASSERT_TRUE(acquire_single_instance());
  // Find our descriptor of the lock file and check its close-on-exec flag.
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target != lock_file()) continue;
    found = true;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zd
