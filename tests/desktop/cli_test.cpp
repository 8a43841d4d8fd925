// The command line as a user runs it: a separate process that talks to the running instance (a zd_headless
// process) through the signed control route, or does the work itself when none runs. The receiving device is a
// real Runtime of this test process on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/cli_parse.h"
#include "service/canned_server.h"
#include "storage/config_store.h"
#include "service/control.h"
#include "service/control_secret.h"
#include "service/http_client.h"
#include "service/service_node.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "support/holding_proxy.h"
#include "support/peer/peer_process.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::HeadlessPeer;
using test::ProgramResult;

// Differs from HTTP_PORT, on which the instance listens, so that both can run on one machine. The
// expected device listing spells out 8865, so a change here has to be made there too.
constexpr std::uint16_t B_PORT = 8865;

// The size is the seed: the same size gives the same bytes in every run, which keeps failures
// repeatable. Two files of equal size would therefore have equal content.
std::string random_bytes(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The temporary home is shared: device B stores what it receives there, and the instance and each
// command line process find the same settings and secret in it. That is why a pairing made by the
// instance still holds when a command works by itself.
class CliTest : public test::TempHome {
 protected:
  // The order matters: the home has to exist before anything reads settings, B has to listen
  // before it can be paired, and the instance has to be ready before it takes the pairing command.
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    TempHome::SetUp();
    b = std::make_unique<test::Node>("b-id", "Gerät B", B_PORT);
    b->start();
    instance = std::make_unique<HeadlessPeer>(std::vector<std::string>{"--name=Laptop A"});
    ASSERT_TRUE(instance->wait_for_kind("ready", 15.0)) << "the instance never listened";
    // B runs in this process, so its current code can be read directly instead of from a screen.
    auto paired = instance->command({{"cmd", "pair"}, {"ip", "127.0.0.1"}, {"port", B_PORT}, {"code", b->code()}});
    ASSERT_TRUE(paired && paired->value("ok", false)) << (paired ? paired->dump() : "no reply");
    // Discards the events left by the pairing, so that the tests see only what their own commands
    // caused.
    b->drain();
  }
  // The instance ends before the device it is paired with, and both are gone before the temporary
  // home is taken down.
  void TearDown() override {
    instance.reset();
    b.reset();
    TempHome::TearDown();
  }

  // Ends the running instance, so that the command line has to do the work itself.
  void quit_instance() {
    // The end of its standard input tells the instance to quit. The exit code is awaited because
    // port and guard have to be free before a test goes on to work without it.
    instance->close_input();
    ASSERT_EQ(instance->wait_exit(10.0), 0);
    instance.reset();
  }

  // Runs one command to its end, with unchanged environment and at most 60 seconds. The program's
  // path goes in front as the first argument.
  static ProgramResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), test::headless_binary().string());
    return test::run_program(args, {}, 60.0);
  }
  // The same with `input` on standard input.
  ProgramResult cli_with_input(const std::string& input, const std::string& args) {
    const fs::path file = home / "input.txt";
    test::write_file(file, input);
    // The shell takes the two paths as $0 and $1, so spaces in them do no harm. `args` however is
    // pasted into the script and split by the shell, so it has to consist of plain words. With
    // exec the shell is replaced, and the exit code is the program's own.
    return test::run_program(
        {"/bin/sh", "-c", "exec \"$0\" " + args + " < \"$1\"", test::headless_binary().string(), file.string()}, {},
        60.0);
  }
  static test::json parsed(const ProgramResult& result) {
    // The first line break has to be the last character, so a second line or a missing final break
    // fails.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one JSON line: " << result.out;
    return test::json::parse(result.out);
  }
  fs::path received(const std::string& name) const { return home / "Downloads" / "Zephyrdrop" / name; }
  // Sources lie in a folder apart from the downloads, so a source can't be mistaken for a received
  // file of the same name.
  fs::path file_of(const std::string& name, const std::string& content) const {
    const fs::path path = home / "out" / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }

  // Held by pointer so that a test can end the device or the instance midway and go on without it.
  std::unique_ptr<test::Node> b;
  std::unique_ptr<HeadlessPeer> instance;
};

TEST_F(CliTest, ThroughTheRunningInstanceEveryCommandReachesTheDevice) {
  // 3145745 bytes, an odd number, so that transfer in blocks of any even size leaves a shorter
  // last one.
  const std::string big = random_bytes(3 * 1048576 + 17);
  const fs::path first = file_of("grosse datei.bin", big), second = file_of("klein.txt", "klein");

  const ProgramResult sent = cli({"send", "--json", first.string(), second.string()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const test::json answer = parsed(sent);
  // Tells who did the work. Without this check the test would also pass if the command had
  // bypassed the instance and sent the files itself.
  EXPECT_EQ(answer["via"], "instance");
  EXPECT_EQ(answer["state"], "done");
  EXPECT_EQ(answer["device"]["name"], "Gerät B");
  EXPECT_EQ(answer["files"][0]["sent"], big.size());
  EXPECT_EQ(test::read_file(received("grosse datei.bin")), big);
  EXPECT_EQ(test::read_file(received("klein.txt")), "klein");
  EXPECT_EQ(sent.err.find('\r'), std::string::npos) << "no progress line when piped";
  // The log line comes from another process and may arrive after the command has ended, so it is
  // waited for. The content "klein" has five bytes, hence "5 B".
  EXPECT_TRUE(instance->wait_for([](const test::json& line) {
    return line.value("kind", "") == "log" && line.value("text", "") == "An Gerät B gesendet: klein.txt (5 B)";
  })) << "the window's activity log lists the send";

  // The name is given in lower case on purpose: a device is found regardless of upper and lower
  // case.
  const ProgramResult pinged = cli({"ping", "--to", "gerät b"});
  ASSERT_EQ(pinged.exit_code, 0) << pinged.err;
  // Only the beginning is compared, since the measured time after it changes from run to run.
  EXPECT_EQ(pinged.out.rfind("Antwort von Gerät B in ", 0), 0u) << pinged.out;
  // Exactly one event: a ping sent twice would fail here.
  EXPECT_EQ(b->drain_of<ev::PingReceived>().size(), 1u);

  // No device is named, and the single paired one is taken.
  const ProgramResult clipped = cli({"clip", "Hallo Welt"});
  ASSERT_EQ(clipped.exit_code, 0) << clipped.err;
  EXPECT_EQ(clipped.out, "Text an Gerät B gesendet.\n");
  const ProgramResult piped = cli_with_input("aus der Eingabe\n", "clip --json");
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(parsed(piped)["via"], "instance");
  // The events of both commands are fetched together; the first command had ended before the
  // second started, so their order is fixed.
  const auto clips = b->drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].text, "Hallo Welt");
  EXPECT_EQ(clips[1].text, "aus der Eingabe") << "one closing line break of the input is dropped";

  // The instance learns of the device's reachability from its own loops.
  test::json listed;
  // Each try starts a fresh command, and a failed one counts as "not yet". The last answer is kept
  // outside the loop, for the failure message and for the checks below.
  EXPECT_TRUE(test::eventually(
      [&] {
        const ProgramResult devices = cli({"devices", "--json"});
        if (devices.exit_code != 0) return false;
        listed = parsed(devices);
        return listed["devices"].size() == 1 && listed["devices"][0].value("reachable", false);
      },
      15.0))
      << listed.dump();
  EXPECT_EQ(listed["via"], "instance");
  EXPECT_EQ(listed["devices"][0]["id"], "b-id");
  EXPECT_EQ(listed["devices"][0]["port"], B_PORT);
  EXPECT_TRUE(listed["devices"][0]["paired"]);
}

TEST_F(CliTest, WithoutAnInstanceItDoesTheWorkItself) {
  quit_instance();
  const std::string content = random_bytes(1048576);
  const ProgramResult sent = cli({"send", "--json", file_of("selbst.bin", content).string()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // The counterpart of "instance": this process used the stored pairing and sent the file on its
  // own.
  EXPECT_EQ(parsed(sent)["via"], "self");
  EXPECT_EQ(test::read_file(received("selbst.bin")), content);

  const ProgramResult clipped = cli({"clip", "--to", "Gerät B", "ohne Fenster"});
  ASSERT_EQ(clipped.exit_code, 0) << clipped.err;
  const auto clips = b->drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "ohne Fenster");

  const ProgramResult devices = cli({"devices"});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  // The whole output is compared: the notice about the missing instance goes to standard error, so
  // that a script reading standard output gets device lines only.
  EXPECT_EQ(devices.out, "Gerät B · Linux · 127.0.0.1:8865 · gekoppelt · erreichbar\n");
  EXPECT_NE(devices.err.find("Zephyrdrop läuft nicht: nur gekoppelte Geräte"), std::string::npos) << devices.err;
}

// A name is whatever the other device sent: printed, it stays on its own line and cannot drive the terminal.
TEST_F(CliTest, NamesFromOtherDevicesStayOnTheirLine) {
  quit_instance();
  // Written straight into the stored settings, because pairing a real device under such a name
  // would need a second node. The command started next reads the entry from there.
  ConfigStore(system_clock())
      .add_peer(Peer{"evil-id", "Böse\nzephyrdrop: gelöscht\x1b[2J", "t", "desktop", "Linux", "127.0.0.1", 9});
  const ProgramResult devices = cli({"devices"});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_EQ(devices.out.find('\x1b'), std::string::npos) << devices.out;
  // Each control character turns into one replacement character: the line break and the escape.
  // The "[2J" after the escape stays as ordinary text, since without the escape it no longer
  // clears the screen.
  EXPECT_NE(devices.out.find(
                "Böse\uFFFDzephyrdrop: gelöscht\uFFFD[2J · Linux · 127.0.0.1:9 · gekoppelt · nicht erreichbar\n"),
            std::string::npos)
      << devices.out;
  // The JSON form keeps the name exact, so a program can read back the original. Here the escapes
  // of JSON itself keep raw control characters out of the output.
  const ProgramResult json_form = cli({"devices", "--json"});
  EXPECT_NE(json_form.out.find("Böse\\nzephyrdrop: gelöscht\\u001b[2J"), std::string::npos) << json_form.out;
}

// Whether the process waits in a read of its standard input (Linux: the system call it sleeps in).
bool reading_its_input(pid_t pid) {
  // The file starts with the number of the system call, followed by its arguments in hexadecimal.
  // On x86-64, 0 is read, and its first argument is the descriptor. A process that is running, or
  // already gone, gives other or empty words, so the answer is no.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  in >> number >> fd;
  return number == "0" && fd == "0x0";
}

TEST_F(CliTest, WorkingByItselfItLeavesGuardAndPortToAWindowStartedMeanwhile) {
  quit_instance();
  // The command has decided to work by itself and now waits for its text.
  HeadlessPeer waiting(std::vector<std::string>{"clip", "--json"});
  // Starting the second process before this point would prove nothing: the command might still
  // find it and hand the work over.
  ASSERT_TRUE(test::eventually([&] { return reading_its_input(waiting.pid()); }, 15.0));
  HeadlessPeer window(std::vector<std::string>{});
  EXPECT_TRUE(window.wait_for_kind("ready", 15.0)) << "the guard or the port was taken";
  // The text goes out only once the other instance is up, and closing the input then marks its
  // end; until then the command keeps reading.
  waiting.send_line("während das Fenster startet");
  waiting.close_input();
  EXPECT_EQ(waiting.wait_exit(30.0), 0);
  ASSERT_FALSE(waiting.lines().empty());
  // Still "self", although an instance runs by now: the decision made before the input was read
  // stands.
  EXPECT_EQ(waiting.lines().back()["via"], "self");
  const auto clips = b->drain_of<ev::ClipboardReceived>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "während das Fenster startet");
  // The command's end must not take the newly started instance with it.
  EXPECT_TRUE(window.running());
}

TEST_F(CliTest, FailuresEndWithTheirExitCodeAndSendNothing) {
  // `good` could be sent. It accompanies the failing arguments so that a partial send would show
  // up in the download folder.
  const fs::path good = file_of("gut.txt", "gut"), other = file_of("zweite.txt", "zweite");
  const std::string missing = (home / "out" / "fehlt.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string error_has;
  };
  // In the first row the existing file comes before the missing one, and still nothing may arrive:
  // the files have to be checked before the first is sent. For an unknown device the message lists
  // the paired ones with their ids.
  const std::vector<Case> cases = {
      {"a missing file", {"send", good.string(), missing}, 66, "Datei nicht gefunden: " + missing},
      {"a folder", {"send", (home / "out").string()}, 66, "Keine Datei"},
      {"an unknown device", {"send", "--to", "Drucker", good.string()}, 68, "Gekoppelt: Gerät B (b-id)"},
      {"an unknown device for ping", {"ping", "--to", "Drucker"}, 68, "Kein gekoppeltes Gerät „Drucker“"},
      {"an unknown option", {"send", "--schnell", good.string()}, 64, "Unbekannte Option „--schnell“"},
      {"an unknown command", {"help", "frobnicate"}, 64, "Unbekannter Befehl „frobnicate“"},
  };
  // The pass with the instance has to come first, because quitting it can't be undone within the
  // test. Both ways of working must give the same codes and messages.
  for (const bool with_instance : {true, false}) {
    if (!with_instance) quit_instance();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_instance ? " (instance)" : " (self)"));
      const ProgramResult result = cli(c.args);
      EXPECT_EQ(result.exit_code, c.code) << result.err;
      EXPECT_NE(result.err.find(c.error_has), std::string::npos) << result.err;
      // One line in both passes: when a command fails, no notice about the missing instance may be
      // added to the error.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(result.out, "");
    }
    // Standard input that ends at once leaves nothing to send, which counts as bad data (65) and
    // not as a wrong call (64).
    const ProgramResult empty = cli_with_input("", "clip");
    EXPECT_EQ(empty.exit_code, 65) << empty.err;

    // The device refuses uploads: the run ends at the first file and the second is never tried.
    b->rt->set_enabled(false);
    // With --json the result is printed even for a failed run, so a script can tell the file that
    // failed from the one not attempted.
    const ProgramResult refused = cli({"send", "--json", good.string(), other.string()});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    const test::json state = parsed(refused);
    EXPECT_EQ(state["files"][0]["status"], "failed");
    EXPECT_EQ(state["files"][1]["status"], "pending");
    EXPECT_NE(refused.err.find("gut.txt nicht gesendet: "), std::string::npos) << refused.err;
    // Switched on again for the second pass, whose checks expect the same starting state.
    b->rt->set_enabled(true);
    // Covers all failures of this pass at once: none may leave even the first, valid file behind.
    EXPECT_TRUE(test::folder_names(home / "Downloads" / "Zephyrdrop").empty());
  }
  // The device is gone: the one reachability check fails and nothing is sent.
  b.reset();
  // The second pass has already ended the instance, so this command checks the device itself.
  const ProgramResult unreachable = cli({"send", good.string()});
  EXPECT_EQ(unreachable.exit_code, 69) << unreachable.err;
  EXPECT_NE(unreachable.err.find("nicht erreichbar"), std::string::npos) << unreachable.err;
}

TEST_F(CliTest, TheRouteRefusesRequestsWithoutTheSecret) {
  // The signature covers this exact text, so it is built once and sent unchanged. The nonce is
  // fresh and the time is in milliseconds. All four requests below share the nonce, so a refused
  // request must not use it up, or the last one would fail.
  const std::string body = test::json{{"command", "devices"},
                                      {"nonce", random_hex_id()},
                                      {"time", static_cast<std::int64_t>(system_clock()->wall() * 1000.0)}}
                               .dump();
  // Reads the same secret file as the instance, which is why a signature made here is accepted at
  // the end.
  const std::string secret = load_or_create_control_secret(test::settings_dir_in(home));
  struct Case {
    const char* name;
    HeaderList headers;
  };
  const HeaderList base = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  // Copies the common headers and appends the extra ones, so the cases differ in nothing else.
  auto with = [&](HeaderList extra) {
    HeaderList all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // The second case has a properly formed signature made with another key. The third is signed
  // correctly, but browsers add an Origin header to such requests from a page, and its presence
  // alone has to lead to refusal.
  const std::vector<Case> cases = {
      {"no secret", base},
      {"a wrong secret", with({{CONTROL_SIGNATURE_HEADER, control_signature(std::string(64, '1'), body)}})},
      {"the right secret from a web page",
       with({{CONTROL_SIGNATURE_HEADER, control_signature(secret, body)}, {"Origin", "http://example.org"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = http_request("127.0.0.1", HTTP_PORT, "POST", CONTROL_PATH, c.headers, body, 5.0);
    EXPECT_EQ(answer.status, 403u);
    // A refusal must not give away even the name of a paired device.
    EXPECT_EQ(answer.body.find("Gerät B"), std::string::npos) << answer.body;
  }
  // The control case: the same body is accepted with a right signature and no Origin, so the
  // refusals above came from the headers alone.
  const HttpAnswer right = http_request("127.0.0.1", HTTP_PORT, "POST", CONTROL_PATH,
                                        with({{CONTROL_SIGNATURE_HEADER, control_signature(secret, body)}}), body, 5.0);
  EXPECT_EQ(right.status, 200u);
  EXPECT_NE(right.body.find("Gerät B"), std::string::npos) << right.body;
}

// Another program on the instance's port learns nothing but the greeting. One that answers as Zephyrdrop does
// but refuses, or cannot prove the secret, ends the command with its reason; where it gives no answer of
// Zephyrdrop's the command does the work itself, saying so, and never claims that Zephyrdrop is not running.
TEST_F(CliTest, AStrangerOnThePortLearnsNothingButTheGreeting) {
  // Frees the port, so that the test can put its own listener in the instance's place.
  quit_instance();
  struct Case {
    const char* name;
    std::string reply;
    int code;
    std::string error_has;  // "": the command runs by itself
  };
  // The exit code separates two groups. With 77 the command stops, since the other side speaks as
  // Zephyrdrop but refuses or proves nothing; an "ok" without proof belongs here. With 0 the reply
  // was not one of Zephyrdrop's, or there was none, and the command goes on alone.
  const std::vector<Case> cases = {
      {"answers everything with ok", test::CannedServer::answer(200, "{\"ok\": true}"), 77,
       "Das Programm auf Port 8765 hat sich nicht als das eigene Zephyrdrop ausgewiesen."},
      {"refuses as an instance of another user does",
       test::CannedServer::answer(403,
                                  "{\"ok\": false, \"error\": \"Anfrage nicht berechtigt.\", \"kind\": \"denied\"}"),
       77, "Das laufende Zephyrdrop lehnt den Befehl ab: Anfrage nicht berechtigt."},
      {"is no Zephyrdrop", test::CannedServer::answer(200, "hallo", "text/plain"), 0, ""},
      {"closes without an answer", "", 0, ""},
  };
  const std::string taken = "Das Programm auf Port 8765 antwortet nicht als Zephyrdrop.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the same reply to every request and records them. It lives for one case only, so that
    // the next can listen on the same port.
    test::CannedServer stranger([&](const test::CannedRequest&) { return c.reply; }, HTTP_PORT);
    // One command carries a text that must not leak, the other none; both have to treat the
    // stranger alike.
    for (const char* command : {"clip", "devices"}) {
      SCOPED_TRACE(command);
      const ProgramResult result =
          std::string(command) == "clip" ? cli({"clip", "--json", "geheimer Text"}) : cli({"devices"});
      EXPECT_EQ(result.exit_code, c.code) << result.err;
      EXPECT_EQ(result.err.find("Zephyrdrop läuft nicht"), std::string::npos) << result.err;
      if (c.error_has.empty()) {
        EXPECT_NE(result.err.find(taken), std::string::npos) << result.err;
      } else {
        EXPECT_EQ(result.err.find(taken), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.error_has), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      }
    }
    // Collected after both commands. Only "clip" sends a text, so one event is expected where the
    // command worked by itself and none where it stopped.
    const auto clips = b->drain_of<ev::ClipboardReceived>();
    if (c.error_has.empty()) {
      ASSERT_EQ(clips.size(), 1u);
      EXPECT_EQ(clips[0].text, "geheimer Text");
    } else {
      EXPECT_TRUE(clips.empty());
    }
    const auto requests = stranger.requests();
    // One greeting for each of the two commands. A retry, or a real command sent after the
    // greeting, would raise the number.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
      EXPECT_NE(request.body.find("\"hello\""), std::string::npos);
      // The text to be sent was "geheimer Text", so this part of it would show up if the command
      // had put it into the greeting.
      EXPECT_EQ(request.body.find("geheim"), std::string::npos);
    }
  }

  // One that takes connections (the system does, into its backlog) but never answers: after the greeting's
  // time-out the same.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // Connections of the listeners above may still linger on this port; without address reuse the
  // bind below could fail because of them.
  const int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(HTTP_PORT);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the system completes connections by itself. Since accept is not called, the
  // client connects and sends, but waits in vain for a reply.
  ASSERT_EQ(::listen(silent, 16), 0);
  // The greeting's time-out has to end well before the 60 seconds allowed for the whole command,
  // or this run would be cut off.
  const ProgramResult devices = cli({"devices"});
  ::close(silent);
  EXPECT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_NE(devices.err.find(taken), std::string::npos) << devices.err;
  EXPECT_EQ(devices.err.find("Zephyrdrop läuft nicht"), std::string::npos) << devices.err;
}

#ifdef ZD_APP_PATH
// The real program, copied away from its window module and started without a display: the command line never
// needs the GUI toolkit.
TEST_F(CliTest, TheProgramRunsTheCommandLineWithoutDisplayNorWindowModule) {
  const test::EnvChanges no_display = {
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
  const fs::path alone = home / "bin" / "zephyrdrop";
  fs::create_directories(alone.parent_path());
  fs::copy_file(ZD_APP_PATH, alone);
  const ProgramResult help = test::run_program({alone.string(), "--help"}, no_display);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  // Compared with the text linked into this test, character for character, so the program may add
  // nothing around it.
  EXPECT_EQ(help.out, *usage_text(""));
  const ProgramResult sent =
      test::run_program({alone.string(), "send", "--json", file_of("echt.txt", "echt").string()}, no_display, 60.0);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // The copy in another folder still finds the running instance, because the two meet through the
  // home and the port and not through the program's own path.
  EXPECT_EQ(parsed(sent)["via"], "instance");
  EXPECT_EQ(test::read_file(received("echt.txt")), "echt");
}
#endif

// Runs the command line with its standard error on a terminal; returns what the terminal showed.
std::string on_a_terminal(const std::vector<std::string>& args, int& exit_code) {
  int master = -1;
  // The child gets a new pseudo-terminal as its three standard streams, and the parent reads from
  // the other end what is written to it.
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);  // only standard error stays on the terminal
    // execv wants an array of writable pointers closed by a null pointer. It does not change the
    // strings, so casting const away is acceptable.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  char buffer[4096];
  // Reading comes before waiting, since a child that fills the terminal's buffer would otherwise
  // block for good. On Linux the read fails once the child's end is closed, and that ends the loop
  // like a normal end of data.
  ssize_t n;
  while ((n = ::read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  // A child killed by a signal has no exit code; -1 keeps that apart from every real one.
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// Device B behind a relay: the instance reaches it at 127.0.0.1, B itself listens at 127.0.0.2.
class CliCancelTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    b = std::make_unique<test::Node>("b-id", "Gerät B", B_PORT, "127.0.0.2");
    b->start();
    proxy = std::make_unique<test::HoldingProxy>("127.0.0.1", B_PORT, "127.0.0.2", B_PORT);
    instance = std::make_unique<HeadlessPeer>(std::vector<std::string>{"--name=Laptop A"});
    ASSERT_TRUE(instance->wait_for_kind("ready", 15.0)) << "the instance never listened";
    auto paired = instance->command({{"cmd", "pair"}, {"ip", "127.0.0.1"}, {"port", B_PORT}, {"code", b->code()}});
    ASSERT_TRUE(paired && paired->value("ok", false)) << (paired ? paired->dump() : "no reply");
  }
  // Taken down from the sender to the receiver: the instance, then the relay in the middle, then
  // B.
  void TearDown() override {
    instance.reset();
    proxy.reset();
    b.reset();
    TempHome::TearDown();
  }
  fs::path file_of(const std::string& name, const std::string& content) const {
    const fs::path path = home / "out" / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }
  fs::path received(const std::string& name) const { return home / "Downloads" / "Zephyrdrop" / name; }

  std::unique_ptr<test::Node> b;
  std::unique_ptr<test::HoldingProxy> proxy;
  std::unique_ptr<HeadlessPeer> instance;
};

TEST_F(CliCancelTest, CtrlCStopsTheInstancesRunTheDeviceKeepsThePartAndTheNextSendGoesOn) {
  // 40 MiB against a hold after 6 MiB: the upload can't finish by itself before the signal,
  // however fast the machine is.
  const std::string big = random_bytes(40 << 20);
  const fs::path first = file_of("gross.bin", big), second = file_of("danach.txt", "danach");
  proxy->hold_after(6 << 20);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::vector<std::string> args = {test::headless_binary().string(), "send", "--json", first.string(),
                                         second.string()};
  // Forked by hand because the test needs the process id while the command is still running; the
  // helper returns only at its end.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The upload is under way and blocked: the relay holds the rest of its bytes.
  ASSERT_TRUE(test::eventually([&] { return proxy->holding(); }, 20.0)) << "the upload never got under way";
  // The signal goes to the command line process alone. That the instance stops as well must come
  // from a request by the command, which the answer below confirms.
  ASSERT_EQ(::kill(child, SIGINT), 0);
  std::string shown;
  char buffer[4096];
  // The end of the data comes only when no process holds the writing end any more, which is why
  // the parent closed its copy right after the fork.
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Separates an orderly exit from death by the signal: with the default handling of SIGINT there
  // would be neither a JSON answer nor an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "the command line died of the signal instead of cancelling";
  EXPECT_EQ(WEXITSTATUS(status), cli_exit::INTERRUPTED) << shown;
  const test::json answer = test::json::parse(shown);
  EXPECT_EQ(answer["via"], "instance");
  EXPECT_EQ(answer["state"], "cancelled") << "the instance's run ended, not only this process";
  EXPECT_EQ(answer["files"][0]["status"], "cancelled");
  EXPECT_EQ(answer["files"][0]["error"], "Abgebrochen – wird beim nächsten Senden fortgesetzt.");
  // Cancelling ends the whole run, so the second file stays untouched.
  EXPECT_EQ(answer["files"][1]["status"], "pending");

  // The instance cut its connection; the relay passes the end on, and B keeps what arrived.
  proxy->cut_all();
  const fs::path parts = home / "Downloads" / "Zephyrdrop" / std::string(KEPT_PARTS_FOLDER);
  // B notices the cut connection in its own time, so the part is waited for and not expected at
  // once.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(parts) && !fs::is_empty(parts); }, 20.0)) << "no part kept";
  // An incomplete file must not appear under its final name, where it could be taken for the whole
  // one.
  EXPECT_FALSE(fs::exists(received("gross.bin")));

  proxy->release();
  // The result is dropped on purpose: it clears the figure of the first run, so that the check at
  // the end speaks of the second send alone.
  proxy->take_largest();
  const ProgramResult again =
      test::run_program({test::headless_binary().string(), "send", first.string(), second.string()}, {}, 60.0);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Equal content shows that the kept part and the newly sent rest fit together without a gap or
  // overlap.
  EXPECT_EQ(test::read_file(received("gross.bin")), big);
  EXPECT_EQ(test::read_file(received("danach.txt")), "danach");
  // Starting over would push at least the full 41943040 bytes through the relay, so a smaller
  // figure proves that the kept part was used.
  EXPECT_LT(proxy->take_largest(), static_cast<std::int64_t>(big.size())) << "the second send started over";
}

TEST_F(CliTest, APipedSendWaitsForTheEndWithOneRequest) {
  // Every signed request leaves its nonce in the instance's list: greeting, send, one wait for the end, however
  // long the run takes.
  const fs::path nonces = app_data_dir() / CONTROL_NONCE_FILE;
  // Counts the stored nonces, with zero while the file does not exist yet.
  const auto count = [&] { return fs::exists(nonces) ? test::json::parse(test::read_file(nonces)).size() : 0u; };
  const std::size_t before = count();
  const ProgramResult sent = cli({"send", file_of("klein.txt", std::string(10240, 'k')).string()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // The difference to the earlier count leaves out older requests. A command that polled for
  // progress would exceed three, as would a retry.
  EXPECT_EQ(count() - before, 3u);
}

TEST_F(CliTest, OnATerminalAProgressLineShowsPercentRateAndTimeLeft) {
  const fs::path file = file_of("fortschritt.bin", random_bytes(2 * 1048576));
  int code = -1;
  const std::string shown = on_a_terminal({test::headless_binary().string(), "send", file.string()}, code);
  EXPECT_EQ(code, 0) << shown;
  // The carriage return moves back to the start of the line, so each state overwrites the one
  // before. "1/1" is the file's place in the run, and 100 % has to be shown even if the transfer
  // is very quick.
  EXPECT_NE(shown.find("\r1/1 fortschritt.bin · 100 % · "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" · noch "), std::string::npos) << shown;
}

}  // namespace
}  // namespace zd

namespace zd {
namespace {

TEST_F(CliTest, AnUnsafeSecretFileIsNamedAndTheCommandRunsWithoutTheInstance) {
  const fs::path secret = test::settings_dir_in(home) / CONTROL_SECRET_FILE;
  // Makes sure that the file exists before its permissions change; the returned secret is not
  // needed.
  load_or_create_control_secret(secret.parent_path());
  // Adds read access for group and others to the existing permissions, which turns 0600 into 0644.
  fs::permissions(secret, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const ProgramResult pinged = cli({"ping", "--json"});
  EXPECT_EQ(pinged.exit_code, 0) << pinged.err;
  // The instance from the setup is still running, yet the command does not use it: a secret that
  // others can read is not used for signing. The ping still succeeds, since it needs only the
  // stored pairing.
  EXPECT_EQ(parsed(pinged)["via"], "self");
  EXPECT_NE(pinged.err.find("auch für andere Benutzer lesbar (erwartet: 0600)"), std::string::npos) << pinged.err;
}

}  // namespace
}  // namespace zd
