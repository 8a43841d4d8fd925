// Two processes on one machine: a running instance (zd_headless) and a second start, through the real
// single-instance lock and the real loopback requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/command_line.h"
#include "support/peer/peer_process.h"
#include "support/test_support.h"

namespace zd {
namespace {

using test::HeadlessPeer;
using test::json;

int forbidden_launch(const DesktopStart&) {
  ADD_FAILURE() << "the desktop application was started";
  return 99;
}

const test::EnvChanges NO_DISPLAY = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};

class InstanceTest : public test::TempHome {
 protected:
  // A running instance whose HTTP server listens.
  std::unique_ptr<HeadlessPeer> start_instance(std::vector<std::string> args = {}) {
    auto peer = std::make_unique<HeadlessPeer>(args);
    auto ready = peer->wait_for_kind("ready", 15.0);
    EXPECT_TRUE(ready) << "the instance never listened";
    return peer;
  }
  static std::vector<json> of_kind(const HeadlessPeer& peer, const std::string& kind) {
    std::vector<json> found;
    for (const auto& line : peer.lines())
      if (line.is_object() && line.value("kind", "") == kind) found.push_back(line);
    return found;
  }
};

// Started again from the menu while it sits in the tray: the running one shows its window, each time.
TEST_F(InstanceTest, SecondStartShowsTheRunningWindowAndEnds) {
  auto first = start_instance();
  for (int round = 0; round < 2; ++round) {
    auto second = test::run_program({test::headless_binary().string()});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "") << "the second start must not reach its launcher";
    EXPECT_EQ(second.err, "");
    const auto shown = [&] { return of_kind(*first, "external_show").size() == static_cast<std::size_t>(round) + 1; };
    EXPECT_TRUE(first->wait_for([&](const json&) { return shown(); })) << round;
  }
  // A start at login while it already runs brings no window up.
  auto at_login = test::run_program({test::headless_binary().string(), "--background"});
  EXPECT_EQ(at_login.exit_code, 0);
  EXPECT_EQ(at_login.err, "");
  EXPECT_FALSE(first->wait_for([&](const json&) { return of_kind(*first, "external_show").size() > 2; }, 0.5));
  EXPECT_TRUE(first->running());
  auto status = first->command({{"cmd", "status"}});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->value("ok", false));
  EXPECT_TRUE(of_kind(*first, "external_files").empty());
}

TEST_F(InstanceTest, QuitRunningEndsTheInstanceAndThenFindsNone) {
  auto instance = start_instance();
  EXPECT_EQ(run_main({"--quit-running"}, forbidden_launch), 0);
  EXPECT_EQ(instance->wait_exit(5.0), 0);
  EXPECT_EQ(of_kind(*instance, "external_quit").size(), 1u);
  EXPECT_EQ(run_main({"--quit-running"}, forbidden_launch), 2);
}

TEST_F(InstanceTest, QuitRunningWithShareOnlyQuits) {
  auto instance = start_instance();
  auto quitter = test::run_program({test::headless_binary().string(), "--quit-running", "--share", "x"});
  EXPECT_EQ(quitter.exit_code, 0);
  EXPECT_EQ(quitter.out, "");
  EXPECT_EQ(instance->wait_exit(5.0), 0);
  EXPECT_TRUE(of_kind(*instance, "external_files").empty());
}

TEST_F(InstanceTest, SharedPathsReachTheRunningInstanceInOrder) {
  auto instance = start_instance();
  EXPECT_EQ(run_main({"--share", "/a", "--background", "/b"}, forbidden_launch), 0);
  auto event = instance->wait_for_kind("external_files");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["paths"], json::array({"/a", "/b"}));

  // Also while receiving is paused, and from a second process that never reaches its launcher. It runs in a
  // folder of its own: relative paths are the caller's, not the instance's.
  ASSERT_TRUE(instance->command({{"cmd", "enable"}, {"enabled", false}}));
  test::TempDir caller;
  auto second = test::run_program({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" --share 'mit Blank.txt' ../\xc3\xa4.txt",
                                   "sh", caller.path().string(), test::headless_binary().string()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  auto events = [&] { return of_kind(*instance, "external_files"); };
  ASSERT_TRUE(instance->wait_for([&](const json&) { return events().size() >= 2; }));
  const std::filesystem::path folder = std::filesystem::canonical(caller.path());
  EXPECT_EQ(events()[1]["paths"],
            json::array({(folder / "mit Blank.txt").string(), (folder.parent_path() / "\xc3\xa4.txt").string()}));
  EXPECT_TRUE(instance->running());
}

TEST_F(InstanceTest, WithoutARunningInstanceTheNewOneTakesThePaths) {
  HeadlessPeer instance({"--share", "a", "--background"});
  auto start = instance.wait_for_kind("start");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["share_paths"], json::array({(std::filesystem::current_path() / "a").string()}));
  EXPECT_EQ((*start)["background"], true);
}

TEST_F(InstanceTest, PortOfTheRunningInstanceCanBeMovedForTests) {
  auto instance = start_instance({"--port=9123"});
  EntryOptions options;
  options.http_port = 9123;
  EXPECT_EQ(run_main({"--share", "/p"}, forbidden_launch, options), 0);
  auto event = instance->wait_for_kind("external_files");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["paths"], json::array({"/p"}));
  EXPECT_EQ(run_main({"--quit-running"}, forbidden_launch), 2) << "nothing listens on the default port";
  EXPECT_EQ(run_main({"--quit-running"}, forbidden_launch, options), 0);
  EXPECT_EQ(instance->wait_exit(5.0), 0);
}

#ifdef ZD_APP_PATH
// The real program, with no display at all: the early switches never touch the GUI toolkit.
TEST_F(InstanceTest, ProgramAnswersEarlySwitchesWithoutADisplay) {
  auto version = test::run_program({ZD_APP_PATH, "--version"}, NO_DISPLAY);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Zephyrdrop 0.12.2\n");

  auto self_test = test::run_program({ZD_APP_PATH, "--self-test"}, NO_DISPLAY);
  EXPECT_EQ(self_test.exit_code, 0);
  EXPECT_EQ(self_test.out, "");

  EXPECT_EQ(test::run_program({ZD_APP_PATH, "--quit-running"}, NO_DISPLAY).exit_code, 2);

  auto instance = start_instance();
  auto share = test::run_program({ZD_APP_PATH, "--share", "x"}, NO_DISPLAY);
  EXPECT_EQ(share.exit_code, 0);
  ASSERT_TRUE(instance->wait_for_kind("external_files"));
  auto second = test::run_program({ZD_APP_PATH}, NO_DISPLAY);
  EXPECT_EQ(second.exit_code, 0) << "the guard is held: the second start ends before the window";
  EXPECT_EQ(test::run_program({ZD_APP_PATH, "--quit-running"}, NO_DISPLAY).exit_code, 0);
  EXPECT_EQ(instance->wait_exit(5.0), 0);
}

// A start from a terminal without a usable display ends with one German line instead of the toolkit's abort.
TEST_F(InstanceTest, ProgramWithoutADisplayEndsWithOneGermanLine) {
  struct Case {
    const char* label;
    test::EnvChanges env;
    const char* message;
  };
  test::EnvChanges unreachable = NO_DISPLAY;
  unreachable["DISPLAY"] = ":89";  // no X server listens there
  const Case cases[] = {
      {"no display set", NO_DISPLAY,
       "Zephyrdrop: Keine grafische Anzeige gefunden (DISPLAY und WAYLAND_DISPLAY sind nicht gesetzt) \u2013 bitte in "
       "einer Desktop-Sitzung starten.\n"},
      {"display that does not answer", unreachable,
       "Zephyrdrop: Die grafische Anzeige \u201e:89\u201c ist nicht erreichbar \u2013 bitte in einer "
       "Desktop-Sitzung starten.\n"},
  };
  for (const Case& c : cases) {
    auto run = test::run_program({ZD_APP_PATH}, c.env);
    EXPECT_EQ(run.exit_code, 1) << c.label;
    EXPECT_EQ(run.err, c.message) << c.label;
    EXPECT_EQ(run.out, "") << c.label;
    // The guard went with the process: the next start gets it again and ends the same way.
  }
  EXPECT_EQ(test::run_program({ZD_APP_PATH}, NO_DISPLAY).exit_code, 1);
}

// The early paths do not load the GUI toolkit at all: the executable links none of it, and a copy of it without
// its window module still answers them; a window start then fails with one German line instead of a crash.
TEST_F(InstanceTest, ProgramWithoutItsWindowModuleStillAnswersTheEarlyPaths) {
  auto libraries = test::run_program({"/usr/bin/ldd", ZD_APP_PATH});
  ASSERT_EQ(libraries.exit_code, 0) << libraries.err;
  EXPECT_EQ(libraries.out.find("libQt"), std::string::npos) << libraries.out;

  test::TempDir folder;
  const std::filesystem::path alone = folder.path() / "zephyrdrop";
  std::filesystem::copy_file(ZD_APP_PATH, alone);
  const std::string program = alone.string();
  EXPECT_EQ(test::run_program({program, "--version"}, NO_DISPLAY).out, "Zephyrdrop 0.12.2\n");
  EXPECT_EQ(test::run_program({program, "--self-test"}, NO_DISPLAY).exit_code, 0);
  EXPECT_EQ(test::run_program({program, "--quit-running"}, NO_DISPLAY).exit_code, 2);
  {
    auto instance = start_instance();
    EXPECT_EQ(test::run_program({program, "--share", "/x"}, NO_DISPLAY).exit_code, 0);
    auto event = instance->wait_for_kind("external_files");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["paths"], json::array({"/x"}));
    EXPECT_EQ(test::run_program({program, "--quit-running"}, NO_DISPLAY).exit_code, 0);
    EXPECT_EQ(instance->wait_exit(5.0), 0);
  }

  // A display is named so that only the missing module can stop the start.
  auto window = test::run_program({program}, {{"DISPLAY", ":199"}, {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_EQ(window.err.rfind("Zephyrdrop: Das Fenster kann nicht starten, weil das Modul zephyrdrop_gui.so fehlt", 0),
            0u)
      << window.err;
  EXPECT_EQ(std::count(window.err.begin(), window.err.end(), '\n'), 1) << window.err;
}
#endif

}  // namespace
}  // namespace zd
