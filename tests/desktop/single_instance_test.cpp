#include "desktop/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// A mutex name of this test alone, so that test binaries running side by side never meet.
std::wstring own_mutex_name() {
  static std::atomic<int> counter{0};
  return L"Local\\ZephyrdropTest_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

struct Notices {
  std::vector<std::pair<std::wstring, std::wstring>> seen;
  InstanceGuardSeams seams(const std::wstring& name) {
    InstanceGuardSeams s;
    s.mutex_name = name;
    s.refused = [this](const std::wstring& text, const std::wstring& title) { seen.emplace_back(text, title); };
    return s;
  }
};

TEST(SingleInstanceWindows, SecondAcquireRefusesWithTheNotice) {
  Notices notices;
  const auto name = own_mutex_name();
  ASSERT_TRUE(acquire_single_instance(notices.seams(name)));
  EXPECT_TRUE(notices.seen.empty());
  EXPECT_FALSE(acquire_single_instance(notices.seams(name)));
  ASSERT_EQ(notices.seen.size(), 1u);
  EXPECT_EQ(notices.seen[0].first, L"Zephyrdrop l\u00e4uft bereits im Infobereich neben der Uhr.");
  EXPECT_EQ(notices.seen[0].second, L"Zephyrdrop");
  // The guard still exists: another opener sees it.
  HANDLE other = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(other);
}

TEST(SingleInstanceWindows, BesideAnInstanceWithoutWindowTheNoticeSaysSoInsteadOfPointingToTheTray) {
  Notices notices;
  const auto name = own_mutex_name();
  InstanceGuardSeams headless = notices.seams(name);
  headless.without_window = true;
  ASSERT_TRUE(acquire_single_instance(headless));
  EXPECT_FALSE(acquire_single_instance(notices.seams(name)));
  ASSERT_EQ(notices.seen.size(), 1u);
  EXPECT_EQ(notices.seen[0].first,
            L"Zephyrdrop l\u00e4uft bereits ohne Fenster (zum Beispiel mit --headless gestartet). Um das Fenster zu "
            L"\u00f6ffnen, beende es zuerst mit \u201ezephyrdrop --quit-running\u201c.");
  EXPECT_EQ(notices.seen[0].second, L"Zephyrdrop");
  // A refused headless start beside a window leaves no mark behind that would outlive it.
  const auto other = own_mutex_name();
  ASSERT_TRUE(acquire_single_instance(notices.seams(other)));
  InstanceGuardSeams refused_headless = notices.seams(other);
  refused_headless.without_window = true;
  EXPECT_FALSE(acquire_single_instance(refused_headless));
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, (other + L"_OhneFenster").c_str()), nullptr);
}

TEST(SingleInstanceWindows, MutexHeldElsewhereRefusesAndAFreedOneIsTaken) {
  Notices notices;
  const auto name = own_mutex_name();
  HANDLE holder = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(acquire_single_instance(notices.seams(name)));
  EXPECT_EQ(notices.seen.size(), 1u);
  CloseHandle(holder);
  // A refused start leaves no handle of its own behind, so the mutex is gone with its holder.
  EXPECT_TRUE(acquire_single_instance(notices.seams(name)));
  EXPECT_EQ(notices.seen.size(), 1u);
}

#else

class SingleInstanceTest : public test::TempHome {
 protected:
  fs::path lock_file() { return test::settings_dir_in(home) / "instance.lock"; }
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
  test::set_env("HOME", (home / "file").string());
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

#endif

}  // namespace
}  // namespace zd
