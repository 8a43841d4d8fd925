#include "desktop/command_line.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/self_test.h"
#include "storage/files.h"
#include "support/test_support.h"

namespace zd {
namespace {

// `args` leaves out the program's name, and `label` is printed when the comparison fails.
struct ShareCase {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> expected;
};

TEST(SharePathsFromArgv, TakesNonSwitchArgumentsAfterTheFirstShare) {
  const std::vector<ShareCase> cases = {
      {"no --share", {"a", "b"}, {}},
      {"nothing after --share", {"--share"}, {}},
      {"only switches after --share", {"--share", "--background", "--x"}, {}},
      {"plain list", {"--share", "a", "b"}, {"a", "b"}},
      {"arguments before --share are not paths", {"x", "--share", "a"}, {"a"}},
      {"switch between paths is skipped", {"--share", "a", "--background", "b"}, {"a", "b"}},
      {"second --share is skipped", {"--share", "a", "--share", "b"}, {"a", "b"}},
      {"empty argument skipped", {"--share", "", "a"}, {"a"}},
      {"single hyphen is a path", {"--share", "-x", "-"}, {"-x", "-"}},
      {"--share must match exactly", {"--share=a", "b"}, {}},
      {"blanks and non-ASCII kept",
       {"--share", "mit Leer zeichen.txt", "\xc3\xa4\xc3\xb6.txt"},
       {"mit Leer zeichen.txt", "\xc3\xa4\xc3\xb6.txt"}},
      {"relative paths stay relative", {"--share", "../up/f", "./f"}, {"../up/f", "./f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(share_paths_from_argv(c.args), c.expected) << c.label;
}

// A launcher whose call is a test failure: the early switches must never reach the GUI.
int forbidden_launch(const DesktopStart&) {
  ADD_FAILURE() << "the desktop application was started";
  // No test here expects 99, so a forbidden start also shows in the exit code.
  return 99;
}

// Each test has a guard of its own (on Windows a mutex name of its own) and records the refusal notice.
// A relative path as the running instance gets it: in the caller's folder.
std::string here(const std::string& name) { return (std::filesystem::current_path() / name).string(); }

class RunMainTest : public test::TempHome {
 protected:
  RunMainTest() {
    static int counter = 0;
    options.guard.mutex_name =
        L"Local\\ZephyrdropRunMainTest_" + std::to_wstring(test::process_id()) + L"_" + std::to_wstring(++counter);
    options.guard.refused = [this](const std::wstring&, const std::wstring&) { ++refusals; };
  }
  EntryOptions options;
  int refusals = 0;
};

TEST_F(RunMainTest, VersionPrintsOneLineWithoutStartingTheApplication) {
  test::unset_env("DISPLAY");
  test::unset_env("WAYLAND_DISPLAY");
  test::unset_env("QT_QPA_PLATFORM");
  // Capturing lasts until GetCapturedStdout is called, so only the output of run_main falls into
  // it.
  testing::internal::CaptureStdout();
  int code = run_main({"--version"}, forbidden_launch, options);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zephyrdrop 0.12.2\n");
  EXPECT_EQ(code, 0);
  // No settings folder, no lock file: --version touches nothing.
  EXPECT_FALSE(std::filesystem::exists(test::settings_base_in(home)));
}

TEST_F(RunMainTest, SelfTestWinsOverVersionAndPrintsNothing) {
  testing::internal::CaptureStdout();
  // --version stands first and still loses, so the order of the switches does not decide; the
  // empty output shows that the version was not printed on the way.
  int code = run_main({"--version", "--self-test"}, forbidden_launch, options);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(test::settings_dir_in(home)));
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads" / "Zephyrdrop"));
  // The self-test reads and writes no settings file and takes no guard.
  EXPECT_FALSE(std::filesystem::exists(test::settings_dir_in(home) / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(test::settings_dir_in(home) / "instance.lock"));
}

TEST_F(RunMainTest, SelfTestCodeIsTheExitCode) {
  // A home that is a file: the folders cannot be made.
  test::write_file(home / "file", "x");
  test::set_env(test::HOME_VARIABLE, test::utf8_of(home / "file"));
  EXPECT_EQ(run_main({"--self-test", "--version"}, forbidden_launch, options), 4);
}

TEST_F(RunMainTest, QuitRunningWithoutInstanceIsTwoAndNeverStartsTheApplication) {
  EXPECT_EQ(run_main({"--quit-running"}, forbidden_launch, options), 2);
  // With --quit-running present the paths are ignored: finding no instance to quit must not turn
  // into a start that takes them over.
  EXPECT_EQ(run_main({"--quit-running", "--share", "x"}, forbidden_launch, options), 2);
}

TEST_F(RunMainTest, ACommandWordInFrontRunsTheCommandLineAndNeverTheApplication) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"help"}, 0},
      {{"--help"}, 0},
      {{"send", "--help"}, 0},
      {{"help", "frobnicate"}, 64},
      {{"send", "--share", "a"}, 64},
      {{"ping", "--background"}, 64},
      {{"devices", "--version"}, 64},
  };
  for (const auto& [args, code] : cases) EXPECT_EQ(run_main(args, forbidden_launch, options), code) << args[0];
}

// A first word close to a command is a typo: it is named with the command meant instead of opening the window.
TEST_F(RunMainTest, AMistypedCommandIsNamedAndNeverStartsTheApplication) {
  const struct {
    std::vector<std::string> args;
    const char* meant;  // nullptr: the window starts as before
  } cases[] = {
      {{"devcies"}, "devices"},  // two letters swapped
      {{"Ping", "--to", "x"}, "ping"},
      {{"sned", "a.txt"}, "send"},
      {{"hel"}, "help"},
      {{"paired"}, "pair"},
      {{"frobnicate"}, nullptr},  // far from every command
      {{"./ping"}, nullptr},      // a path, however close
      {{"--share", "devcies"}, nullptr},
  };
  // The first window start keeps the guard for the rest of this process: later ones end at it, after the typo
  // check, so only their code and silence tell.
  int launched = 0;
  for (const auto& c : cases) {
    const int launched_before = launched;
    testing::internal::CaptureStderr();
    const int code = run_main(
        c.args, [&launched](const DesktopStart&) { return ++launched, 0; }, options);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.meant) {
      EXPECT_EQ(code, 64) << c.args[0];
      EXPECT_EQ(launched, launched_before) << c.args[0];
      EXPECT_EQ(err, "Unbekannter Befehl „" + c.args[0] + "“ – meinten Sie „" + c.meant + "“?\n");
    } else {
      EXPECT_EQ(code, 0) << c.args[0];
      EXPECT_EQ(err, "") << c.args[0];
    }
  }
  EXPECT_EQ(launched, 1);
}

TEST_F(RunMainTest, AnyOtherFirstArgumentStartsTheApplicationAsBefore) {
  std::vector<DesktopStart> starts;
  auto launch = [&starts](const DesktopStart& start) {
    starts.push_back(start);
    return 0;
  };
  // Words that are ignored today stay ignored, also a command word that does not come first.
  EXPECT_EQ(run_main({"frobnicate", "--share", "send", "ping"}, launch, options), 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].share_paths, (std::vector<std::string>{here("send"), here("ping")}));
}

TEST_F(RunMainTest, StartsTheApplicationWithSharePathsAndBackground) {
  std::vector<DesktopStart> starts;
  auto launch = [&starts](const DesktopStart& start) {
    starts.push_back(start);
    return 0;
  };
  // No instance takes the paths, so they go to this instance's own window.
  EXPECT_EQ(run_main({"--share", "a", "--background", "b"}, launch, options), 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].share_paths, (std::vector<std::string>{here("a"), here("b")}));
  EXPECT_TRUE(starts[0].background);
#ifndef _WIN32  // the guard is a named mutex on Windows
  EXPECT_TRUE(std::filesystem::exists(test::settings_dir_in(home) / "instance.lock"));
  EXPECT_EQ(std::filesystem::file_size(test::settings_dir_in(home) / "instance.lock"), 0u);
#endif
}

TEST_F(RunMainTest, SecondStartInTheSameProcessEndsWithoutTheApplication) {
  int launched = 0;
  // The comma operator counts the call and then returns 0 as the application's exit code.
  auto launch = [&launched](const DesktopStart&) { return ++launched, 0; };
  EXPECT_EQ(run_main({}, launch, options), 0);
  EXPECT_EQ(run_main({"--background"}, launch, options), 0);  // the guard is taken now
  // Both calls return 0, so only this count shows that the second one ended at the guard.
  EXPECT_EQ(launched, 1);
#ifdef _WIN32
  EXPECT_EQ(refusals, 1) << "the second start says that one runs already";
#else
  EXPECT_EQ(refusals, 0) << "Linux ends silently";
#endif
}

TEST_F(RunMainTest, FailureOfTheApplicationIsReportedNotSwallowed) {
  testing::internal::CaptureStderr();
  int code = run_main(
      {}, [](const DesktopStart&) -> int { throw std::runtime_error("Kaputt."); }, options);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("Kaputt."), std::string::npos);
}

// Needs the temporary home only: self_test is called directly, so no guard or entry options are
// involved.
class SelfTestTest : public test::TempHome {};

TEST_F(SelfTestTest, PassesAndLeavesBothFolders) {
  EXPECT_EQ(self_test(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(test::settings_dir_in(home)));
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads" / "Zephyrdrop"));
}

TEST_F(SelfTestTest, UnwritableHomeGivesFour) {
  // Root may write anywhere, so a home that is a plain file stands for one that cannot be written.
  test::write_file(home / "not-a-folder", "");
  test::set_env(test::HOME_VARIABLE, test::utf8_of(home / "not-a-folder"));
  EXPECT_EQ(self_test(), 4);
}

TEST(SelfTestCodes, EachFaultHasItsCode) {
  test::TempDir dir;
  auto folder = [&dir] { return dir.path(); };
  auto missing = [&dir] { return dir.path() / "gone"; };
  auto good_name = [](std::string_view) { return std::string("b_.txt"); };
  auto bad_name = [](std::string_view raw) { return std::string(raw); };
  auto throws = []() -> std::filesystem::path { throw std::filesystem::filesystem_error("x", std::error_code()); };
  struct Case {
    const char* label;
    SelfTestParts parts;
    int expected;
  };
  // Each row differs from the good one in a single part, so the code belongs to that fault. 2
  // means a folder is not there, 3 a wrong protocol number or a badly cleaned name, and 4 that a
  // part threw, whether a file system error or std::bad_alloc.
  const std::vector<Case> cases = {
      {"all good", {folder, folder, good_name, 5}, 0},
      {"settings folder missing", {missing, folder, good_name, 5}, 2},
      {"receive folder missing", {folder, missing, good_name, 5}, 2},
      {"wrong protocol", {folder, folder, good_name, 4}, 3},
      {"name cleaning broken", {folder, folder, bad_name, 5}, 3},
      {"folder cannot be made", {throws, folder, good_name, 5}, 4},
      {"cleaning throws", {folder, folder, [](std::string_view) -> std::string { throw std::bad_alloc(); }, 5}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(self_test(c.parts), c.expected) << c.label;
}

}  // namespace
}  // namespace zd
