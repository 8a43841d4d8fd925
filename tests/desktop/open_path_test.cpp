#include "desktop/open_path.h"

#ifdef _WIN32
#include <windows.h>

#include "desktop/windows_text.h"
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The shell opens a file through its type's association: a type of our own whose open command records the path
// it is given; it is removed afterwards.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.path() / "record.txt";
    const std::wstring command = L"cmd.exe /c echo \"%1\"> \"" + record_.wstring() + L"\"";
    // Through HKEY_CLASSES_ROOT, which lands in the user's own classes where the user may not write the machine's.
    set_command(L".zdopen", L"", L"ZephyrdropTest.Open");
    set_command(L"ZephyrdropTest.Open\\shell\\open\\command", L"", command);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".zdopen");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"ZephyrdropTest.Open");
  }
  static void set_command(const std::wstring& key_path, const std::wstring& name, const std::wstring& value) {
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // The one line the opener wrote, without its line end.
  std::string recorded() {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(record_) && fs::file_size(record_) > 0; }, 20.0));
    std::string text = fs::exists(record_) ? test::read_file(record_) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
  }

  test::TempDir dir_;
  fs::path record_;
};

TEST_F(ShellOpenTest, FileGoesToItsAssociatedProgramWithBlanksIntact) {
  const fs::path file = dir_.path() / "mit Leerzeichen.zdopen";
  test::write_file(file, "x");
  open_path(test::utf8_of(file));
  EXPECT_EQ(recorded(), "\"" + test::utf8_of(file) + "\"");
}

// A folder goes to the shell's own folder window, which no association replaces; it opens without failure,
// and a missing one fails.
TEST_F(ShellOpenTest, FolderOpensAndAMissingOneFails) {
  const fs::path folder = dir_.path() / "Ordner mit Leerzeichen";
  fs::create_directory(folder);
  EXPECT_NO_THROW(open_path(test::utf8_of(folder)));
  EXPECT_THROW(open_path(test::utf8_of(dir_.path() / "fehlt" / "Ordner")), std::runtime_error);
}

TEST_F(ShellOpenTest, MissingFileFailsWithTheSystemsMessage) {
  try {
    open_path(test::utf8_of(dir_.path() / "fehlt.zdopen"));
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), system_message(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_FALSE(fs::exists(record_));
}
#else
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
                     "  echo \"$out\"; } > '" +
                         (dir_.path() / "record.tmp").string() +
                         "'\n"
                         "mv '" +
                         (dir_.path() / "record.tmp").string() + "' '" + record_.string() +
                         "'\n"
                         "echo noise; echo noise >&2\n");
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
    test::set_env("PATH", test::utf8_of(dir_.path().string() + ":" + old_path_));
  }
  void TearDown() override { test::set_env("PATH", old_path_); }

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
    test::set_env("PATH", test::utf8_of(c.path_folder));
    try {
      open_path("/tmp");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

#endif

}  // namespace
}  // namespace zd
