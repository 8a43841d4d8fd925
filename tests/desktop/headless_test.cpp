// Zephyrdrop without its window as the systemd unit starts it: the real program with --headless, paired by the
// command line with another device (a zd_headless process with a home of its own, on a private address of
// this test's namespace), receiving from it, and quitting on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "service/runtime_options.h"
#include "support/peer/peer_process.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::HeadlessPeer;
using test::ProgramResult;

// The other device's address: private, as the command line (like "IP direkt") takes no other.
const char* const B_ADDRESS = "10.77.0.1";
constexpr int B_PORT = 8865;

bool starts_with(const test::json& line, const std::string& prefix) {
  return line.is_string() && line.get<std::string>().rfind(prefix, 0) == 0;
}

class HeadlessTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_EQ(std::system((std::string("ip addr add ") + B_ADDRESS + "/32 dev lo").c_str()), 0);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    TempHome::TearDown();
  }

  // `zephyrdrop --headless` in this test's home, its standard error read line by line.
  void start_a() {
    a = std::make_unique<HeadlessPeer>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --headless 2>&1", ZD_APP_PATH},
        std::vector<std::string>{}, test::EnvChanges{});
    ASSERT_TRUE(a->wait_for([](const test::json& line) { return starts_with(line, "Bereit auf Port 8765."); }, 15.0))
        << "the headless instance never listened";
  }
  // The other device: a home of its own, so its own settings, guard and secret.
  void start_b(const std::string& name = "Gerät B") {
    const fs::path b_home = home / "b";
    fs::create_directories(b_home);
    b = std::make_unique<HeadlessPeer>(
        std::vector<std::string>{"--name=" + name, "--port=" + std::to_string(B_PORT), "--discovery-port=8867"},
        test::EnvChanges{{"HOME", b_home.string()}});
    ASSERT_TRUE(b->wait_for_kind("ready", 15.0));
  }
  std::string b_code() {
    auto reply = b->command({{"cmd", "code"}});
    return reply ? reply->value("code", std::string()) : std::string();
  }
  static ProgramResult app(std::vector<std::string> args) {
    args.insert(args.begin(), ZD_APP_PATH);
    return test::run_program(args, {}, 60.0);
  }
  bool a_said(const std::string& prefix, double timeout = 10.0) {
    return a->wait_for([&](const test::json& line) { return starts_with(line, prefix); }, timeout).has_value();
  }

  std::unique_ptr<HeadlessPeer> a, b;
};

TEST_F(HeadlessTest, PairedByTheCommandLineItReceivesAndQuitsOnSigterm) {
  start_a();
  start_b();
  const ProgramResult code = app({"code"});
  ASSERT_EQ(code.exit_code, 0) << code.err;
  EXPECT_EQ(code.out.rfind("Eigener Kopplungscode: ", 0), 0u) << code.out;
  EXPECT_NE(code.out.find("(gültig noch 9:5"), std::string::npos) << code.out;

  // A wrong code first: the search by address finds the device, the pairing is refused as in the dialog.
  std::string wrong = b_code();
  ASSERT_EQ(wrong.size(), 6u);
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  const ProgramResult refused = app({"pair", std::string(B_ADDRESS) + ":" + std::to_string(B_PORT), wrong});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "zephyrdrop pair: Kopplung fehlgeschlagen: Kopplungscode falsch oder abgelaufen.\n");

  // Now seen, the device is named; the code may be typed with a blank and a hyphen.
  const std::string right = b_code();
  const ProgramResult paired = app({"pair", "gerät b", right.substr(0, 3), "-" + right.substr(3)});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_EQ(paired.out, "Gekoppelt mit Gerät B\n");
  EXPECT_TRUE(a_said("Kopplung erfolgreich: Gerät B"));

  auto peers = b->command({{"cmd", "peers"}});
  ASSERT_TRUE(peers && (*peers)["peers"].size() == 1) << (peers ? peers->dump() : "no reply");
  const std::string a_id = (*peers)["peers"][0]["device_id"];
  const fs::path file = home / "b" / "bericht.txt";
  test::write_file(file, "vom Gerät B");
  auto sent = b->command({{"cmd", "send_file"}, {"device_id", a_id}, {"path", file.string()}}, 30.0);
  ASSERT_TRUE(sent && sent->value("ok", false)) << (sent ? sent->dump() : "no reply");
  EXPECT_EQ(test::read_file(home / "Downloads" / "Zephyrdrop" / "bericht.txt"), "vom Gerät B");
  EXPECT_TRUE(a_said("Empfangen von Gerät B: bericht.txt"));
  // Without a window no clipboard takes the text, and the sender is told so instead of "applied".
  auto clip = b->command({{"cmd", "clipboard"}, {"device_id", a_id}, {"text", "Notiz"}, {"manual", true}}, 15.0);
  ASSERT_TRUE(clip && clip->value("ok", false)) << (clip ? clip->dump() : "no reply");
  EXPECT_EQ(clip->value("sent", true), false);
  EXPECT_TRUE(a_said("Zwischenablage von Gerät B empfangen; ohne Fenster nicht übernommen."));

  ASSERT_EQ(::kill(a->pid(), SIGTERM), 0);
  EXPECT_EQ(a->wait_exit(10.0), 0);
  EXPECT_TRUE(a_said("Zephyrdrop wird beendet.", 0.0));
  // The pairing was stored: the command line by itself knows the device.
  const ProgramResult devices = app({"devices"});
  EXPECT_EQ(devices.out.rfind("Gerät B · Linux · 10.77.0.1:8865 · gekoppelt", 0), 0u) << devices.out << devices.err;
}

// Names and messages come from other devices; in the journal or on a terminal a line break in them would forge
// a line of the instance's own, an escape sequence would drive the terminal.
TEST_F(HeadlessTest, TextFromAnotherDeviceStaysOnItsOwnLine) {
  start_a();
  start_b("B\nZephyrdrop wird beendet.\x1b[2J");
  const ProgramResult paired = app({"pair", std::string(B_ADDRESS) + ":" + std::to_string(B_PORT), b_code()});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_TRUE(a_said("Kopplung erfolgreich: B\uFFFDZephyrdrop wird beendet.\uFFFD[2J"))
      << test::json(a->lines()).dump();
  EXPECT_FALSE(a->wait_for([](const test::json& line) { return starts_with(line, "Zephyrdrop wird beendet."); }, 0.5));
}

TEST_F(HeadlessTest, OneInstancePerUserAndQuitRunningEndsIt) {
  start_a();
  const ProgramResult second = app({"--headless"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "Zephyrdrop läuft bereits; ein zweites startet nicht.\n");
  // A window start beside it has no window to bring up: one line says why, before it looks for a display.
  const ProgramResult window = app({});
  EXPECT_EQ(window.exit_code, 0);
  EXPECT_EQ(window.err, std::string(NO_WINDOW_TO_SHOW) + "\n");
  EXPECT_TRUE(a->running());
  // Files handed over by a file manager have no send list to go to: the hand-off says so and fails.
  test::write_file(home / "geteilt.txt", "x");
  const ProgramResult share = app({"--share", (home / "geteilt.txt").string()});
  EXPECT_EQ(share.exit_code, 1);
  EXPECT_EQ(share.err, std::string(NO_WINDOW_FOR_FILES) + "\n");

  EXPECT_EQ(app({"--quit-running"}).exit_code, 0);
  EXPECT_EQ(a->wait_exit(5.0), 0);
}

TEST_F(HeadlessTest, WithoutAnInstanceCodeSaysSoAndPairWorksByItself) {
  start_b();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error_has;
  };
  const std::vector<Case> cases = {
      {{"code"}, 1, "Zephyrdrop läuft nicht, also gibt es keinen gültigen Kopplungscode."},
      {{"pair", "8.8.8.8", "123456"}, 64, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
      {{"pair", "Gerät B", "123456"}, 68, "ohne das laufende Programm kennt der Befehl nur Adressen"},
      {{"pair", "10.77.0.1:8865", "12345"}, 64, "Gib den sechsstelligen Code des Zielgeräts ein."},
      {{"pair", "10.77.0.1:8999", "123456"}, 69, "Direkte Verbindung fehlgeschlagen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramResult result = app(c.args);
    EXPECT_EQ(result.exit_code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.error_has), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  const ProgramResult paired = app({"pair", "--json", "10.77.0.1:8865", b_code()});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  const test::json answer = test::json::parse(paired.out);
  EXPECT_EQ(answer["via"], "self");
  EXPECT_EQ(answer["device"]["name"], "Gerät B");
  const ProgramResult pinged = app({"ping"});
  EXPECT_EQ(pinged.exit_code, 0) << pinged.err;
}

}  // namespace
}  // namespace zd
