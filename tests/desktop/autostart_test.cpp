/*
 * Checks switching the start at login on and off, reading its state and repairing an outdated
 * entry. On Windows one group works on the real registry of the current user, on other systems a
 * group works on a desktop entry below a temporary home folder. The Windows logic is also tested
 * against a registry held in memory, which runs on each platform and can be told to fail. Common
 * to them is the sequence of writing an entry, reading it back and reporting a difference as an
 * exception. Repair may switch on or rewrite, but it does not remove an entry.
 */
#include "desktop/autostart.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#ifdef _WIN32
// The real Run key of the current user (Wine's registry in CI). Whatever value was there is put back.
class RealRunKeyTest : public ::testing::Test {
 protected:
  // Below HKEY_CURRENT_USER, so the tests need no administrator rights.
  static constexpr const wchar_t* PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Taken before a test body touches the value. No value is kept as nullopt, which makes TearDown
  // delete what the test left instead of writing something empty.
  void SetUp() override { saved_ = raw_read(); }
  void TearDown() override {
    if (saved_)
      raw_write(saved_->first, saved_->second);
    else
      raw_delete();
  }
  // Reads type and bytes as stored: RRF_NOEXPAND leaves variables such as %LOCALAPPDATA%
  // unexpanded, so TearDown can write back exactly what was there. The first call has no buffer
  // and asks for the size, the second fetches the data. A failure of either counts as no value.
  static std::optional<std::pair<DWORD, std::vector<BYTE>>> raw_read() {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, PATH, L"Zephyrdrop", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    std::vector<BYTE> data(size);
    if (RegGetValueW(HKEY_CURRENT_USER, PATH, L"Zephyrdrop", RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    // The first call may ask for more room than the data takes; the second has put the real number
    // of bytes into size.
    data.resize(size);
    return std::make_pair(type, data);
  }
  static void raw_write(DWORD type, const std::vector<BYTE>& data) {
    HKEY key;
    // The assertion leaves this helper when the key cannot be opened, so the unset handle is not
    // used. It does not end the test that called it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, PATH, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Zephyrdrop", 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void raw_write_text(const std::wstring& text) {
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    // A REG_SZ is stored with its terminating zero, hence the + 1: "ab" takes six bytes with the
    // two-byte wchar_t of Windows.
    raw_write(REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t)));
  }
  static void raw_delete() { RegDeleteKeyValueW(HKEY_CURRENT_USER, PATH, L"Zephyrdrop"); }
  // The REG_SZ data as UTF-8, without its terminating zero.
  static std::string text_of(const std::vector<BYTE>& data) {
    std::wstring wide(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    // WideCharToMultiByte refuses a length of zero, so empty text returns before it. Otherwise it
    // runs twice, first to count the UTF-8 bytes and then to fill them in.
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
  }

 private:
  std::optional<std::pair<DWORD, std::vector<BYTE>>> saved_;
};

TEST_F(RealRunKeyTest, SwitchingOnWritesTheCommandAsRegSzAndOffRemovesIt) {
  // Starts from a missing value, since the user may have one; TearDown brings it back.
  raw_delete();
  EXPECT_FALSE(get_autostart_state());
  set_autostart(true);
  const auto value = raw_read();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->first, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text_of(value->second), windows_autostart_command());
  EXPECT_TRUE(get_autostart_state());

  set_autostart(false);
  EXPECT_FALSE(raw_read().has_value());
  EXPECT_FALSE(get_autostart_state());
  set_autostart(false);  // nothing to delete is no failure
}

TEST_F(RealRunKeyTest, AnEarlierLocationIsOffAndRepairRewritesIt) {
  raw_write_text(L"\"D:\\Alt\\Zephyrdrop.exe\" --background");
  EXPECT_FALSE(get_autostart_state());
  // Comes before the repair with true: the outdated value must still be there after this call, or
  // the next line would not show that it gets rewritten.
  EXPECT_FALSE(repair_autostart_if_needed(false)) << "repair never switches on by itself";
  EXPECT_TRUE(repair_autostart_if_needed(true));
  EXPECT_EQ(text_of(raw_read()->second), windows_autostart_command());
}

TEST_F(RealRunKeyTest, TheSystemKeyReadsTypesAndMissingValues) {
  auto key = system_run_key();
  raw_delete();
  EXPECT_FALSE(key->read("Zephyrdrop").has_value());
  const DWORD one = 1;
  const auto* bytes = reinterpret_cast<const BYTE*>(&one);
  raw_write(REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof one));
  auto dword = key->read("Zephyrdrop");
  ASSERT_TRUE(dword.has_value());
  EXPECT_EQ(dword->type, RegistryType::dword);
  // The number 1 as four bytes, lowest first. The length is given because the literal would
  // otherwise end at its first zero byte.
  EXPECT_EQ(dword->data, std::string("\x01\0\0\0", 4));
  EXPECT_FALSE(get_autostart_state());
  // Written as UTF-16 with a terminating zero; read must hand it back as UTF-8 without that zero.
  raw_write_text(L"\"C:\\Programme\\Gr\u00fc\u00dfe\\Zephyrdrop.exe\"");
  auto text = key->read("Zephyrdrop");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->type, RegistryType::sz);
  EXPECT_EQ(text->data, "\"C:\\Programme\\Gr\u00fc\u00dfe\\Zephyrdrop.exe\"");
}

#else
class LinuxAutostartTest : public test::TempHome {
 protected:
  fs::path file() { return home / ".config" / "autostart" / "zephyrdrop.desktop"; }
};

TEST_F(LinuxAutostartTest, SwitchingOnWritesTheEightLinesAndReadsThemBack) {
  // The blank in the path shows how the two keys differ: Exec is a command line and quotes the
  // program, TryExec is a bare path and does not.
  LinuxAutostart entry(home, "/opt/Zephyr drop/zephyrdrop");
  entry.set(true);
  // TryExec: the session skips the entry once the program is gone.
  EXPECT_EQ(test::read_file(file()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zephyrdrop\n"
            "Exec=\"/opt/Zephyr drop/zephyrdrop\" --background\n"
            "TryExec=/opt/Zephyr drop/zephyrdrop\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "StartupNotify=false\n");
  EXPECT_TRUE(entry.state());
  // The free function agrees although this test program is not the one named in the entry: on
  // Linux the state does not ask which program an entry starts.
  EXPECT_TRUE(get_autostart_state());
  EXPECT_FALSE(fs::exists(file().parent_path() / "zephyrdrop.desktop.tmp"));

  set_autostart(false);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(get_autostart_state());
  set_autostart(false);  // nothing to delete is no failure
}

// The program is started by names the test makes: through a link, by a relative name, found on PATH. The
// command and the written entry name it as started, the link unresolved.
TEST_F(LinuxAutostartTest, CommandNamesTheProgramAsItWasStarted) {
  // A helper program whose path the build supplies. It prints its start command and leaves an
  // autostart entry, and both are checked below.
  const fs::path program = ZD_PRINT_START_COMMAND;
  const fs::path folder = home / "Mein Programm";
  fs::create_directories(folder / "bin");
  fs::create_symlink(program, folder / "zephyrdrop");
  // A link to a link: bin/zd leads to zephyrdrop, which leads to the program. Started as bin/zd,
  // the command must name bin/zd and neither of the two behind it.
  fs::create_symlink(folder / "zephyrdrop", folder / "bin" / "zd");
  struct Case {
    const char* label;
    std::string shell_command;
    fs::path expected;
  };
  const std::string cd = "cd '" + folder.string() + "' && ";
  // Relative names must come out absolute and without their dots: "./bin/./zd", started in the
  // folder, becomes the folder followed by bin/zd.
  const std::vector<Case> cases = {
      {"absolute link", "exec '" + (folder / "zephyrdrop").string() + "'", folder / "zephyrdrop"},
      {"link to a link", "exec '" + (folder / "bin" / "zd").string() + "'", folder / "bin" / "zd"},
      {"relative name", cd + "exec ./bin/./zd", folder / "bin" / "zd"},
      {"found on PATH", cd + "PATH='" + (folder / "bin").string() + "' exec zd", folder / "bin" / "zd"},
      {"the program itself", "exec '" + program.string() + "'", program},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the entry of the previous row, so that what is read below was written by this run.
    fs::remove(file());
    const std::string command = "HOME='" + home.string() + "' " + c.shell_command;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose waits for the program to end, so its entry is complete before it is read.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    const std::string expected = "\"" + c.expected.string() + "\" --background";
    EXPECT_EQ(output, expected + "\n");
    // The line break in front ties the match to the Exec key; "Exec=" alone would also be found
    // inside "TryExec=".
    EXPECT_THAT(test::read_file(file()), HasSubstr("\nExec=" + desktop_exec_value(c.expected.string()) + "\n"));
  }
}

TEST_F(LinuxAutostartTest, IgnoresXdgConfigHome) {
  test::set_env("XDG_CONFIG_HOME", test::utf8_of(home / "elsewhere"));
  set_autostart(true);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home / "elsewhere" / "autostart"));
}

TEST_F(LinuxAutostartTest, StateIsReadFromTheTextAsItStands) {
  struct Case {
    const char* label;
    std::string text;
    bool expected;
  };
  // On takes an Exec line and the X-GNOME switch set to true, in a text that is valid UTF-8 and
  // has no "Hidden=true". The section header is not required, and the command may be a foreign
  // one, as the second row shows.
  const std::vector<Case> cases = {
      {"ours", desktop_entry_text("/usr/bin/zephyrdrop"), true},
      {"hand-made, other command", "Exec=/somewhere/else\nX-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=true wins", desktop_entry_text("/x") + "Hidden=true\n", false},
      {"no X-GNOME switch", "[Desktop Entry]\nExec=/x\n", false},
      {"no Exec", "X-GNOME-Autostart-enabled=true\n", false},
      {"switch off", "Exec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"not UTF-8", "Exec=/x\xff\nX-GNOME-Autostart-enabled=true\n", false},
      {"empty", "", false},
  };
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    test::write_file(file(), c.text);
    EXPECT_EQ(get_autostart_state(), c.expected) << c.label;
  }
}

TEST_F(LinuxAutostartTest, UnreadableEntryIsOffAndCannotBeWritten) {
  fs::create_directories(file());  // a folder in place of the file
  EXPECT_FALSE(get_autostart_state());
  EXPECT_THROW(set_autostart(true), std::runtime_error);
}

TEST_F(LinuxAutostartTest, FolderThatCannotBeMadeFailsWithTheSystemMessage) {
  fs::create_directories(home / ".config");
  test::write_file(home / ".config" / "autostart", "a file");
  // Caught by hand and not with EXPECT_THROW, because the message is checked too: it must name the
  // path that stands in the way.
  try {
    set_autostart(true);
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr(".config/autostart"));
  }
  EXPECT_FALSE(get_autostart_state());
  // With the setting off, repair has nothing to write and therefore does not fail here. With it
  // on, it tries to write and passes the failure on.
  EXPECT_FALSE(repair_autostart_if_needed(false));
  EXPECT_THROW(repair_autostart_if_needed(true), std::runtime_error);
}

TEST_F(LinuxAutostartTest, ReadBackThatDisagreesFails) {
  // An entry that is written but hidden by a stray "Hidden=true" in the path cannot be confirmed.
  LinuxAutostart entry(home, "/opt/Hidden=true/zephyrdrop");
  try {
    entry.set(true);
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Linux-Autostart konnte nicht zuverl\u00e4ssig gespeichert werden.");
  }
}

TEST_F(LinuxAutostartTest, RepairOnlyEverSwitchesOn) {
  EXPECT_FALSE(repair_autostart_if_needed(false));
  EXPECT_FALSE(fs::exists(file()));
  // The result is the state after the call, not whether something was repaired. That is why the
  // call below returns true with the setting off: the entry made here is still there.
  EXPECT_TRUE(repair_autostart_if_needed(true));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(repair_autostart_if_needed(false)) << "an existing entry stays and turns the setting on";
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(LinuxAutostartTest, OwnEntryFromAnEarlierPlaceIsWrittenAgainForThisProgram) {
  const std::string installed = "/usr/bin/zephyrdrop";
  // The text an installation in a build folder would have written; it differs from the wanted one
  // in its path alone.
  const std::string earlier = desktop_entry_text("/home/me/src/zephyrdrop/build/zephyrdrop");
  // As versions before TryExec wrote it.
  const std::string without_try_exec =
      "[Desktop Entry]\nType=Application\nName=Zephyrdrop\nExec=\"/usr/bin/zephyrdrop\" --background\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\nStartupNotify=false\n";
  struct Case {
    const char* label;
    std::string before;
    bool desired;
    std::string after;
  };
  // An entry is rewritten when the setting is on and the text has the form the program writes,
  // with or without TryExec, whatever path it names. One added line or one more switch makes it
  // hand-made, and it stays byte for byte. The path with quotes checks that escaped characters do
  // not hide an own entry.
  const Case cases[] = {
      {"own entry of a build folder", earlier, true, desktop_entry_text(installed)},
      {"own entry of a path with a quote", desktop_entry_text("/opt/it's \"here\"/zephyrdrop"), true,
       desktop_entry_text(installed)},
      {"own entry of a version without TryExec", without_try_exec, true, desktop_entry_text(installed)},
      {"setting off: an entry is never touched", earlier, false, earlier},
      {"hand-made entry with an extra line", earlier + "Comment=mine\n", true, earlier + "Comment=mine\n"},
      {"hand-made entry with other switches",
       "[Desktop Entry]\nType=Application\nName=Zephyrdrop\nExec=zephyrdrop --background --verbose\n"
       "Terminal=false\nX-GNOME-Autostart-enabled=true\nStartupNotify=false\n",
       true,
       "[Desktop Entry]\nType=Application\nName=Zephyrdrop\nExec=zephyrdrop --background --verbose\n"
       "Terminal=false\nX-GNOME-Autostart-enabled=true\nStartupNotify=false\n"},
  };
  fs::create_directories(file().parent_path());
  for (const Case& c : cases) {
    test::write_file(file(), c.before);
    // Given a fixed path instead of that of the running test, so the rewritten text can be
    // compared with a known one.
    LinuxAutostart entry(home, installed);
    // True in each row, also with the setting off: the entry on disk is on before and after.
    EXPECT_TRUE(repair_autostart_if_needed(entry, c.desired)) << c.label;
    EXPECT_EQ(test::read_file(file()), c.after) << c.label;
  }
}
#endif

TEST(DesktopExecValue, CharactersOfThePathCannotChangeTheCommand) {
  struct Case {
    std::string executable;
    std::string expected;
  };
  // Two layers of escaping apply. Quoting puts a backslash before a quote, $, backtick or
  // backslash, and the file format then doubles the backslashes: a quote ends up behind two, and a
  // single backslash becomes four. A percent sign is doubled so that %f is not taken for a
  // placeholder. A line break becomes the two characters \n and cannot start a new key.
  const std::vector<Case> cases = {
      {"/usr/bin/zephyrdrop", "\"/usr/bin/zephyrdrop\" --background"},
      {"/opt/Mein Programm/zephyrdrop", "\"/opt/Mein Programm/zephyrdrop\" --background"},
      {"/opt/\xc3\xa4/zd", "\"/opt/\xc3\xa4/zd\" --background"},
      {"/a\"b", "\"/a\\\\\"b\" --background"},
      {"/a$(rm -rf x)`y`", "\"/a\\\\$(rm -rf x)\\\\`y\\\\`\" --background"},
      {"/a\\b", "\"/a\\\\\\\\b\" --background"},
      {"/100%/%f", "\"/100%%/%%f\" --background"},
      {"/a\nExec=evil", "\"/a\\nExec=evil\" --background"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_value(c.executable), c.expected) << c.executable;
    // One line each for Exec and TryExec: no character of the path can add a key to the file.
    const std::string text = desktop_entry_text(c.executable);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << c.executable;
  }
}

TEST(ExecutableCommand, QuotesThePathAndAddsTheSwitch) {
  const std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(executable_command(false), "\"" + exe + "\"");
  EXPECT_EQ(windows_autostart_command(), executable_command(true));
}

// ------------------------------------------------------------------------------------- Windows, with a fake

struct FakeRegistry {
  // When false, a read finds nothing, whatever values holds; open_writable sets it to true, as
  // creating the key would.
  bool key_exists = true;
  std::map<std::string, RegistryValue> values;
  // Each of the three switches makes one step throw: opening the key for writing, reading through
  // the key, and setting a value.
  bool fail_create = false;
  bool fail_read = false;
  bool fail_set = false;
  // What the registry hands back after a write, if it should differ from what was written.
  std::optional<RegistryValue> read_back_override;
  // Counted up and down by FakeHandle. Back at 0 means that the code under test has let go of its
  // handle, also when it left by an exception.
  int open_handles = 0;
};

// An open key for writing. It works on the registry the test holds, so the test sees a write at
// once and can change what a later query returns.
class FakeHandle final : public RunKeyHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeRegistry> reg) : reg_(std::move(reg)) { ++reg_->open_handles; }
  ~FakeHandle() override { --reg_->open_handles; }
  void set_string(const std::string& name, const std::string& data) override {
    if (reg_->fail_set) throw std::runtime_error("Zugriff verweigert");
    // The override is stored in place of the data, so both query and a later read give the altered
    // value.
    reg_->values[name] = reg_->read_back_override ? *reg_->read_back_override : RegistryValue{RegistryType::sz, data};
  }
  // Not affected by fail_read, which concerns reads through FakeRunKey.
  std::optional<RegistryValue> query(const std::string& name) override {
    auto it = reg_->values.find(name);
    if (it == reg_->values.end()) return std::nullopt;
    return it->second;
  }
  // Erasing a missing name does nothing, so switching off twice is no failure here.
  void delete_value(const std::string& name) override { reg_->values.erase(name); }

 private:
  std::shared_ptr<FakeRegistry> reg_;
};

// The key as the code under test sees it. It holds no values itself: these live in the shared
// FakeRegistry and outlast the handles opened here.
class FakeRunKey final : public RunKey {
 public:
  explicit FakeRunKey(std::shared_ptr<FakeRegistry> reg) : reg_(std::move(reg)) {}
  std::optional<RegistryValue> read(const std::string& name) override {
    if (reg_->fail_read) throw std::runtime_error("Zugriff verweigert");
    if (!reg_->key_exists) return std::nullopt;
    auto it = reg_->values.find(name);
    if (it == reg_->values.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<RunKeyHandle> open_writable() override {
    if (reg_->fail_create) throw std::runtime_error("Zugriff verweigert");
    reg_->key_exists = true;
    return std::make_unique<FakeHandle>(reg_);
  }

 private:
  std::shared_ptr<FakeRegistry> reg_;
};

const std::string EXE = "C:\\Users\\Anna\\AppData\\Local\\Programs\\Zephyrdrop\\Zephyrdrop.exe";
const std::string COMMAND = "\"" + EXE + "\" --background";

class WindowsAutostartTest : public ::testing::Test {
 protected:
  // Declared before entry, whose initializer uses it; members are initialized in the order of
  // their declaration.
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  WindowsAutostart entry{std::make_shared<FakeRunKey>(reg), COMMAND, EXE};

  // Turns the outcome of set into a text that can be compared, with an empty one for success. An
  // exception that is no runtime_error passes through and fails the test.
  std::string failure_of(bool enabled) {
    try {
      entry.set(enabled);
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    return "";
  }
};

TEST_F(WindowsAutostartTest, StateFollowsTheStoredValue) {
  struct Case {
    const char* label;
    std::optional<RegistryValue> value;
    bool expected;
  };
  // On means a text value that names this program's path, in whatever letter case; the
  // --background switch may be missing. REG_EXPAND_SZ counts if the path is written out, but
  // %LOCALAPPDATA% is compared as it stands and does not match.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"REG_SZ with the command", RegistryValue{RegistryType::sz, COMMAND}, true},
      {"REG_SZ without the switch", RegistryValue{RegistryType::sz, "\"" + EXE + "\""}, true},
      {"REG_EXPAND_SZ with the path", RegistryValue{RegistryType::expand_sz, COMMAND}, true},
      {"REG_DWORD", RegistryValue{RegistryType::dword, std::string("\x01\0\0\0", 4)}, false},
      {"other letter case",
       RegistryValue{RegistryType::sz,
                     "\"c:\\users\\anna\\appdata\\local\\PROGRAMS\\zephyrdrop\\"
                     "zephyrdrop.EXE\" --background"},
       true},
      {"blank data", RegistryValue{RegistryType::sz, "  \t "}, false},
      {"earlier location", RegistryValue{RegistryType::sz, "\"D:\\Alt\\Zephyrdrop.exe\" --background"}, false},
      {"variables are not expanded",
       RegistryValue{RegistryType::expand_sz,
                     "\"%LOCALAPPDATA%\\Programs\\Zephyrdrop\\"
                     "Zephyrdrop.exe\""},
       false},
  };
  for (const auto& c : cases) {
    reg->values.clear();
    if (c.value) reg->values["Zephyrdrop"] = *c.value;
    EXPECT_EQ(entry.state(), c.expected) << c.label;
  }
  reg->fail_read = true;
  // The stored value would count as on, so the false below can come from nothing but the failing
  // read.
  reg->values["Zephyrdrop"] = {RegistryType::sz, COMMAND};
  EXPECT_FALSE(entry.state()) << "a failing read is off, never an error";
}

TEST_F(WindowsAutostartTest, SwitchingOnAndOff) {
  // Without the key, switching on has to create it first.
  reg->key_exists = false;
  EXPECT_EQ(failure_of(true), "");
  ASSERT_TRUE(reg->values.count("Zephyrdrop"));
  EXPECT_EQ(reg->values["Zephyrdrop"].type, RegistryType::sz);
  EXPECT_EQ(reg->values["Zephyrdrop"].data, COMMAND);
  EXPECT_EQ(reg->open_handles, 0) << "the key is closed again";
  EXPECT_EQ(failure_of(false), "");
  EXPECT_FALSE(reg->values.count("Zephyrdrop"));
  EXPECT_EQ(failure_of(false), "") << "deleting a missing value is no failure";
}

// The steps of set fail here in their order: opening the key, the type read back, the text read
// back, and at last the state. Each case has to get past the checks before it to reach its own
// message.
TEST_F(WindowsAutostartTest, EveryFailureHasItsMessage) {
  reg->fail_create = true;
  EXPECT_EQ(failure_of(true), "Zugriff verweigert");
  reg->fail_create = false;

  // REG_EXPAND_SZ with this command would count as on for state(), yet set refuses it: what comes
  // back must have the type that was written.
  reg->read_back_override = RegistryValue{RegistryType::expand_sz, COMMAND};
  EXPECT_EQ(failure_of(true), "Windows hat den Autostart-Eintrag mit einem unerwarteten Typ gespeichert.");
  // One blank at the end is enough, as the text read back must equal the command exactly.
  reg->read_back_override = RegistryValue{RegistryType::sz, COMMAND + " "};
  EXPECT_EQ(failure_of(true), "Windows-Autostart konnte nicht zuverl\u00e4ssig gespeichert werden.");
  EXPECT_EQ(reg->open_handles, 0) << "closed also after a failure";
  reg->read_back_override.reset();

  // Started through a link: the command holds the link, the check looks for the resolved path.
  WindowsAutostart through_link{std::make_shared<FakeRunKey>(reg), "\"C:\\Link\\Zephyrdrop.exe\" --background", EXE};
  // Type and text agree with what was written, so the failure comes from the last check: state
  // looks for EXE and finds the path of the link.
  try {
    through_link.set(true);
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Windows meldet nach dem Speichern einen abweichenden Autostart-Zustand.");
  }
}

TEST_F(WindowsAutostartTest, RepairRewritesAnEarlierLocationAndNeverRemoves) {
  // Names another folder, so the state is off although a value exists; with the setting on, repair
  // then writes the current command over it.
  reg->values["Zephyrdrop"] = {RegistryType::sz, "\"D:\\Alt\\Zephyrdrop.exe\" --background"};
  EXPECT_TRUE(repair_autostart_if_needed(entry, true));
  EXPECT_EQ(reg->values["Zephyrdrop"].data, COMMAND);

  // The setting is off but the entry works, so it stays and the result is true.
  EXPECT_TRUE(repair_autostart_if_needed(entry, false));
  EXPECT_TRUE(reg->values.count("Zephyrdrop"));

  reg->values.clear();
  EXPECT_FALSE(repair_autostart_if_needed(entry, false));
  EXPECT_TRUE(reg->values.empty());

  // A write that fails during repair reaches the caller and is not swallowed.
  reg->fail_set = true;
  EXPECT_THROW(repair_autostart_if_needed(entry, true), std::runtime_error);
}

TEST(FoldCase, LowersLettersOnly) {
  // The umlaut C3 84 becomes C3 A4, 0x20 higher. The multiplication sign C3 97 lies among the
  // capital letters but is none; the same shift would turn it into the division sign C3 B7.
  EXPECT_EQ(fold_case("C:\\Programme\\\xc3\x84RGER\xc3\x97.EXE"), "c:\\programme\\\xc3\xa4rger\xc3\x97.exe");
}

}  // namespace
}  // namespace zd
