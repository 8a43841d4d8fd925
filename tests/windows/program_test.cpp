// zephyrdrop.exe as a Windows program: its subsystem, its output when redirected, its arguments beyond the ANSI
// code page, the window's service answering on loopback, and a quit while a box is open.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "desktop/windows_text.h"
#include "service/http_client.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::wstring quoted(const std::wstring& arg) {
  // Enough for the arguments used here: no quotes or trailing backslashes inside.
  return L"\"" + arg + L"\"";
}

// The environment of this process with some variables replaced or removed (an empty value removes).
std::wstring environment_block(const std::map<std::wstring, std::wstring>& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    for (auto it = vars.begin(); it != vars.end();)
      it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? vars.erase(it) : std::next(it);
    if (!value.empty()) vars[name] = value;
  }
  std::wstring result;
  for (const auto& [name, value] : vars) result += name + L"=" + value + L'\0';
  return result + L'\0';
}

// One start of the program, its standard output and error in files of the temporary folder.
class Program {
 public:
  // `redirect`: standard output and error go to files; without, the program has no standard handles and no
  // console of its own, as a Windows program started from a command prompt (Wine would hand it the console).
  Program(const fs::path& folder, const std::vector<std::wstring>& args,
          const std::map<std::wstring, std::wstring>& env, bool redirect = true)
      : out_(folder / ("out-" + std::to_string(++count_) + ".txt")),
        err_(folder / ("err-" + std::to_string(count_) + ".txt")) {
    std::wstring line = quoted(fs::path(ZD_APP_PATH).wstring());
    for (const std::wstring& arg : args) line += L" " + quoted(arg);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = redirect ? STARTF_USESTDHANDLES : 0;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring environment = environment_block(env);
    PROCESS_INFORMATION info{};
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, redirect,
                              CREATE_UNICODE_ENVIRONMENT | (redirect ? 0 : DETACHED_PROCESS), environment.data(),
                              folder.wstring().c_str(), &startup, &info);
    CloseHandle(out);
    CloseHandle(err);
    if (started_) {
      process_ = info.hProcess;
      id_ = info.dwProcessId;
      CloseHandle(info.hThread);
    }
  }
  ~Program() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  DWORD id() const { return id_; }
  // The exit code, or nothing when the process still runs after `seconds`.
  std::optional<DWORD> wait(double seconds) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }
  std::string out() const { return test::read_file(out_); }
  std::string err() const { return test::read_file(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  bool started_ = false;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Settings, home and receive folder in the temporary folder; the platform as given (empty: the windows one).
  std::unique_ptr<Program> start(const std::vector<std::wstring>& args, const std::wstring& platform = L"offscreen") {
    auto program = std::make_unique<Program>(dir.path(), args,
                                             std::map<std::wstring, std::wstring>{
                                                 {L"LOCALAPPDATA", (dir.path() / "AppData").wstring()},
                                                 {L"USERPROFILE", dir.path().wstring()},
                                                 {L"QT_QPA_PLATFORM", platform},
                                                 {L"ZD_TEST", L""},
                                             });
    EXPECT_TRUE(program->started()) << system_message(GetLastError());
    return program;
  }
  // The output of a short run that must end within the time.
  struct Run {
    DWORD code;
    std::string out, err;
  };
  Run run(const std::vector<std::wstring>& args) {
    auto program = start(args);
    const std::optional<DWORD> code = program->wait(60);
    EXPECT_TRUE(code) << "still running";
    return {code.value_or(99), program->out(), program->err()};
  }
  // Whether the window's service answers /status on loopback, and its answer.
  static std::optional<std::string> status() {
    try {
      HttpAnswer answer = http_request("127.0.0.1", HTTP_PORT, "GET", "/status", {{"Connection", "close"}}, "", 2.0);
      if (answer.status == 200) return answer.body;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  TempDir dir;
};

TEST_F(ProgramTest, IsAWindowsProgramWithoutAConsoleOfItsOwn) {
  const std::string image = test::read_file(ZD_APP_PATH);
  ASSERT_GT(image.size(), 0x100u);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_F(ProgramTest, VersionAndSelfTestWriteToRedirectedStreams) {
  const Run version = run({L"--version"});
  EXPECT_EQ(version.code, 0u);
  EXPECT_EQ(version.out, std::string(APP_NAME) + " " + std::string(APP_VERSION) + "\r\n");  // a text stream
  const Run self_test = run({L"--self-test"});
  EXPECT_EQ(self_test.code, 0u) << self_test.err;
}

// The text of this process's console, which it makes when it has none.
std::wstring console_text() {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (console != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(console, &info)) {
    text.resize(static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y));
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, text.data(), static_cast<DWORD>(text.size()), COORD{0, 0}, &read);
    text.resize(read);
  }
  if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
  return text;
}

TEST_F(ProgramTest, WritesToTheConsoleItWasStartedFrom) {
  // As from a command prompt: no redirection, only the starter's console.
  // Under Wine a process started without a terminal holds a console without a screen buffer; a new one has both.
  if (!GetConsoleWindow()) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << system_message(GetLastError());
  }
  ASSERT_FALSE(console_text().empty()) << "no console to start from";
  Program version(dir.path(), {L"--version"}, {{L"LOCALAPPDATA", (dir.path() / "AppData").wstring()}}, false);
  ASSERT_TRUE(version.started());
  EXPECT_EQ(version.wait(60), std::optional<DWORD>(0));
  const std::wstring line = widen(std::string(APP_NAME) + " " + std::string(APP_VERSION));
  EXPECT_NE(console_text().find(line), std::wstring::npos) << narrow(console_text().substr(0, 400));
  EXPECT_EQ(version.out(), "");
}

TEST_F(ProgramTest, ArgumentsOutsideTheAnsiCodePageArriveWhole) {
  // Neither name fits the ANSI code page of a Western system whole: Ω has no place in it, and Ü has one there
  // but is not UTF-8 in it.
  const std::wstring device = L"Ωmega-Übersicht";
  const Run clip = run({L"clip", L"--json", L"--to", device, L"hallo"});
  EXPECT_NE(clip.out.find("„" + narrow(device) + "“"), std::string::npos) << clip.out << clip.err;
  const fs::path missing = dir.path() / L"Übersicht Ωmega.txt";
  const Run send = run({L"send", L"--json", missing.wstring()});
  EXPECT_EQ(send.out.find("UTF-8"), std::string::npos) << send.out;
}

TEST_F(ProgramTest, WindowAnswersOnLoopbackAndQuitsWhenAsked) {
  auto window = start({});
  ASSERT_TRUE(test::eventually([] { return status().has_value(); }, 60)) << window->err();
  EXPECT_NE(status().value_or("").find("\"windows\""), std::string::npos);
  const Run quit = run({L"--quit-running"});
  EXPECT_EQ(quit.code, 0u) << quit.err;
  EXPECT_EQ(window->wait(20), std::optional<DWORD>(0)) << window->err();
}

// The box over the process's main window, or none.
HWND owned_window(DWORD process) {
  struct Search {
    DWORD process;
    HWND found = nullptr;
  } search{process};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner_process = 0;
        GetWindowThreadProcessId(window, &owner_process);
        if (owner_process == s->process && IsWindowVisible(window) && GetWindow(window, GW_OWNER) != nullptr)
          s->found = window;
        return s->found == nullptr;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  wchar_t data[2048] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Zephyrdrop", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

// The Run key is Wine's registry, shared by every test of the run: the value never outlives its test.
class AutostartQuestion : public ProgramTest {
 protected:
  void SetUp() override { ASSERT_FALSE(run_value()) << "a Run value from elsewhere would suppress the question"; }
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Zephyrdrop"); }
};

TEST_F(AutostartQuestion, YesWritesTheRunValueWithTheBackgroundSwitch) {
  auto window = start({}, L"");
  HWND box = nullptr;
  ASSERT_TRUE(test::eventually([&] { return (box = owned_window(window->id())) != nullptr; }, 60)) << window->err();
  // Return presses the focused button, "Ja".
  PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0x001C0001);
  PostMessageW(box, WM_KEYUP, VK_RETURN, 0xC01C0001);
  ASSERT_TRUE(test::eventually([] { return run_value().has_value(); }, 20));
  const std::wstring command = run_value().value_or(L"");
  // The program's own path as Windows names it (under Wine on a drive letter), quoted, then the switch.
  const std::wstring end = L"\" --background";
  ASSERT_TRUE(command.size() > end.size() + 1 && command.front() == L'"' && command.ends_with(end)) << narrow(command);
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(command.substr(1, command.size() - end.size() - 1), ZD_APP_PATH, error))
      << narrow(command);
  EXPECT_EQ(run({L"--quit-running"}).code, 0u);
  EXPECT_EQ(window->wait(20), std::optional<DWORD>(0));
}

// The texts of the visible top-level windows of the process and of their controls (a system message box shows its
// text in a control), with the window that holds each.
std::vector<std::pair<HWND, std::wstring>> window_texts(DWORD process) {
  struct Search {
    DWORD process;
    std::vector<std::pair<HWND, std::wstring>> texts;
  } search{process, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner_process = 0;
        GetWindowThreadProcessId(window, &owner_process);
        if (owner_process != s->process || !IsWindowVisible(window)) return TRUE;
        s->texts.push_back({window, {}});
        EnumChildWindows(
            window,
            [](HWND control, LPARAM texts_param) -> BOOL {
              auto* texts = reinterpret_cast<std::vector<std::pair<HWND, std::wstring>>*>(texts_param);
              wchar_t text[512] = {};
              GetWindowTextW(control, text, 512);
              texts->back().second += std::wstring(text) + L"\n";
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&s->texts));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.texts;
}

// The visible window of the process that shows `text` in one of its controls, or none.
HWND window_showing(DWORD process, const std::wstring& text) {
  for (const auto& [window, texts] : window_texts(process))
    if (texts.find(text) != std::wstring::npos) return window;
  return nullptr;
}

TEST_F(AutostartQuestion, QuitWithTheQuestionOpenEndsTheProcessAndFreesTheGuard) {
  // The windows platform, so that the box is a real window with its own loop; with fresh settings the question
  // comes by itself and waits for an answer that never comes.
  auto window = start({}, L"");
  // The toolkit draws the box's text itself; the box is the window over the main window, titled with the name.
  const auto box_open = [&] {
    HWND box = owned_window(window->id());
    wchar_t title[64] = {};
    if (box) GetWindowTextW(box, title, 64);
    return box != nullptr && std::wstring(title) == L"Zephyrdrop";
  };
  ASSERT_TRUE(test::eventually(box_open, 60)) << window->err();
  ASSERT_TRUE(status().has_value());
  const Run quit = run({L"--quit-running"});
  EXPECT_EQ(quit.code, 0u) << quit.err;
  ASSERT_EQ(window->wait(20), std::optional<DWORD>(0)) << window->err();
  EXPECT_FALSE(box_open());
  // The guard went with the process: a new start is the running window, not a second start's box.
  auto again = start({}, L"");
  ASSERT_TRUE(test::eventually([] { return status().has_value(); }, 60)) << again->err();
  EXPECT_EQ(window_showing(again->id(), L"l\u00e4uft bereits"), nullptr);
  EXPECT_FALSE(again->wait(0)) << "the new start ended";
  EXPECT_EQ(run({L"--quit-running"}).code, 0u);
  EXPECT_EQ(again->wait(20), std::optional<DWORD>(0)) << again->err();
}

TEST_F(ProgramTest, ASecondStartSaysSoInABoxAndEndsWithZero) {
  auto first = start({});
  ASSERT_TRUE(test::eventually([] { return status().has_value(); }, 60)) << first->err();
  auto second = start({});
  const std::wstring said = L"Zephyrdrop l\u00e4uft bereits im Infobereich neben der Uhr.";
  HWND box = nullptr;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& [window, text] : window_texts(second->id()))
          if (text.find(said) != std::wstring::npos) box = window;
        return box != nullptr;
      },
      30));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(second->wait(20), std::optional<DWORD>(0));
  EXPECT_TRUE(status().has_value()) << "the first instance was disturbed";
  EXPECT_EQ(run({L"--quit-running"}).code, 0u);
  EXPECT_EQ(first->wait(20), std::optional<DWORD>(0));
}

TEST_F(ProgramTest, AWindowStartBesideAHeadlessInstanceSaysItRunsWithoutWindow) {
  auto headless = start({L"--headless"});
  ASSERT_TRUE(test::eventually([] { return status().has_value(); }, 60)) << headless->err();
  auto second = start({});
  const std::wstring said = L"Zephyrdrop l\u00e4uft bereits ohne Fenster (zum Beispiel mit --headless gestartet).";
  HWND box = nullptr;
  std::wstring all;
  const bool shown = test::eventually(
      [&] {
        all.clear();
        for (const auto& [window, text] : window_texts(second->id())) {
          all += text;
          if (text.find(said) != std::wstring::npos) box = window;
        }
        return box != nullptr;
      },
      30);
  ASSERT_TRUE(shown) << narrow(all);
  // No word of a tray icon that the headless instance does not have.
  EXPECT_EQ(all.find(L"Infobereich"), std::wstring::npos) << narrow(all);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(second->wait(20), std::optional<DWORD>(0));
  EXPECT_TRUE(status().has_value()) << "the headless instance was disturbed";
  EXPECT_EQ(run({L"--quit-running"}).code, 0u);
  EXPECT_EQ(headless->wait(20), std::optional<DWORD>(0)) << headless->err();
}

TEST_F(ProgramTest, ANonAsciiNameIsHandedToTheRunningWindow) {
  // Not UTF-8 in the ANSI code page, the name would stay with the new process, which then finds the first one
  // running and says so in a box instead of ending.
  const fs::path file = dir.path() / L"Übersicht Ωmega.txt";
  test::write_file(file, "x");
  auto window = start({});
  ASSERT_TRUE(test::eventually([] { return status().has_value(); }, 60)) << window->err();
  auto share = start({L"--share", file.wstring()});
  EXPECT_EQ(share->wait(20), std::optional<DWORD>(0)) << share->err();
  EXPECT_TRUE(window_texts(share->id()).empty());
  EXPECT_EQ(run({L"--quit-running"}).code, 0u);
  EXPECT_EQ(window->wait(20), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace zd
