// The installer, silently, as a user without administrator rights runs it: the program, its Start menu entry and
// its "Senden an" entry, then the uninstaller, which leaves the settings unless asked.
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "desktop/windows_text.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

fs::path shell_folder(int id) {
  wchar_t path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
  return path;
}

// Runs a command line to its end; its exit code, or nothing after a minute.
std::optional<DWORD> run(std::wstring line, const fs::path& output = {}) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = output.empty()
                   ? nullptr
                   : CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (out) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, out != nullptr, 0, nullptr, nullptr, &startup, &info);
  if (out) CloseHandle(out);
  if (!started) return std::nullopt;
  CloseHandle(info.hThread);
  std::optional<DWORD> code;
  if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0) {
    DWORD value = 0;
    GetExitCodeProcess(info.hProcess, &value);
    code = value;
  }
  CloseHandle(info.hProcess);
  return code;
}

bool uninstall_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zephyrdrop", 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::exists(start_menu)) << "installed already: " << narrow(start_menu.wstring());
    ASSERT_FALSE(uninstall_key_exists());
  }
  // A failed test leaves nothing in the account that the next run would find.
  void TearDown() override {
    std::error_code error;
    fs::remove(start_menu, error);
    fs::remove(send_to, error);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zephyrdrop");
    if (made_settings) fs::remove_all(settings, error);
  }
  // Installs silently into the temporary folder.
  void install() {
    ASSERT_EQ(run(L"\"" + fs::path(ZD_INSTALLER).wstring() + L"\" /S /D=" + target.wstring()), std::optional<DWORD>(0));
  }
  // Uninstalls silently and waits for the end: from a copy, as the uninstaller itself does (which would return at
  // once and go on in the background), so that it can remove its own file and folder.
  void uninstall(const std::wstring& options) {
    const fs::path copy = dir.path() / "uninstall-copy.exe";
    fs::remove(copy);
    fs::copy_file(target / "uninstall.exe", copy);
    ASSERT_EQ(run(L"\"" + copy.wstring() + L"\" /S " + options + L" _?=" + target.wstring()), std::optional<DWORD>(0));
    EXPECT_FALSE(fs::exists(target));
  }
  test::TempDir dir;
  const fs::path target = dir.path() / "Programme" / "Zephyrdrop";
  const fs::path start_menu = shell_folder(CSIDL_PROGRAMS) / "Zephyrdrop.lnk";
  const fs::path send_to = shell_folder(CSIDL_SENDTO) / "Zephyrdrop.lnk";
  const fs::path settings = shell_folder(CSIDL_LOCAL_APPDATA) / "Zephyrdrop";
  bool made_settings = false;
};

TEST_F(Installer, InstallsForTheUserAndUninstallsWithoutATrace) {
  install();
  ASSERT_TRUE(fs::exists(target / "zephyrdrop.exe"));
  EXPECT_TRUE(fs::exists(start_menu));
  EXPECT_TRUE(fs::exists(send_to));
  EXPECT_TRUE(uninstall_key_exists());
  // The installed program runs.
  const fs::path output = dir.path() / "version.txt";
  EXPECT_EQ(run(L"\"" + (target / "zephyrdrop.exe").wstring() + L"\" --version", output), std::optional<DWORD>(0));
  EXPECT_EQ(test::read_file(output), std::string(APP_NAME) + " " + std::string(APP_VERSION) + "\r\n");

  uninstall(L"");
  EXPECT_FALSE(fs::exists(start_menu));
  EXPECT_FALSE(fs::exists(send_to));
  EXPECT_FALSE(uninstall_key_exists());
  EXPECT_EQ(test::folder_names(target.parent_path()), std::vector<std::string>{});
}

TEST_F(Installer, TheSettingsStayUnlessAskedFor) {
  if (fs::exists(settings)) GTEST_SKIP() << "this account has settings of its own: " << narrow(settings.wstring());
  made_settings = true;
  fs::create_directories(settings);
  test::write_file(settings / "config.json", "{}");
  install();
  uninstall(L"");
  EXPECT_TRUE(fs::exists(settings / "config.json"));
  install();
  uninstall(L"/SETTINGS");
  EXPECT_FALSE(fs::exists(settings));
}

}  // namespace
}  // namespace zd
