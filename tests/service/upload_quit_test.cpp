// A receiver that quits or is killed in the middle of an upload: zd_headless as the receiving device in a
// process of its own, a raw connection from this test as the sender.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "raw_http.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "support/peer/peer_process.h"
#include "support/test_support.h"

namespace zd {
namespace {
namespace fs = std::filesystem;
using test::folder_names;
using test::HeadlessPeer;
using test::json;

const Peer PEER{"peer-0001", "Handy", "token-abc", "android", "android", "127.0.0.1", HTTP_PORT};

class InterruptedUpload : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The settings that the receiver loads: the sender is paired.
    ConfigStore(home / ".config" / "Zephyrdrop", system_clock()).add_peer(PEER);
  }
  fs::path folder() const { return home / "Downloads" / "Zephyrdrop"; }

  std::unique_ptr<HeadlessPeer> start_receiver() {
    auto receiver = std::make_unique<HeadlessPeer>(std::vector<std::string>{});
    EXPECT_TRUE(receiver->wait_for_kind("ready", 15.0)) << "the receiver never listened";
    return receiver;
  }
};

TEST_F(InterruptedUpload, QuitOrKillLeavesNoFileUnderARealNameAndTheNextStartCleansUp) {
  enum class End { quit_running, runtime_stop, kill };
  struct Case {
    const char* label;
    End end;
  };
  const Case cases[] = {{"--quit-running", End::quit_running},
                        {"quit on stdin: the runtime stops", End::runtime_stop},
                        {"SIGKILL", End::kill}};
  std::mt19937 random(3);
  std::string part(3 << 20, '\0');
  for (char& c : part) c = static_cast<char>(random());
  const std::string look_alike = ".zephyrdrop-0123456789ABCDEF0123456789ABCDEF.part";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto receiver = start_receiver();
    {
      test::RawConnection sender("127.0.0.1", HTTP_PORT);
      sender.write("POST /upload HTTP/1.1\r\nHost: test\r\nX-ZD-Device-ID: " + PEER.device_id +
                   "\r\nX-ZD-Token: " + PEER.token +
                   "\r\nX-ZD-File-Name: gross.bin\r\nContent-Length: " + std::to_string(64 << 20) + "\r\n\r\n" + part);
      ASSERT_TRUE(receiver->wait_for([&](const json& line) {
        return line.is_object() && line.value("kind", "") == "incoming_progress" &&
               line.value("received", 0) >= static_cast<int>(part.size());
      })) << "the receiver did not get the first 3 MiB";

      switch (c.end) {
        case End::quit_running: {
          const auto quitter = test::run_program({test::headless_binary().string(), "--quit-running"});
          EXPECT_EQ(quitter.exit_code, 0) << quitter.err;
          break;
        }
        case End::runtime_stop:
          receiver->send_line(R"({"cmd": "quit"})");
          break;
        case End::kill:
          ASSERT_EQ(::kill(receiver->pid(), SIGKILL), 0);
          break;
      }
      ASSERT_TRUE(receiver->wait_exit(10.0)) << "the receiver did not end";
    }  // the sender gives up

    // 3 MiB of 64 lie somewhere, but under no name that a user or a program would take for the file.
    const auto left = folder_names(folder());
    for (const auto& name : left) EXPECT_TRUE(is_partial_upload_name(name)) << name << " looks like a received file";
    if (c.end == End::kill) {
      EXPECT_EQ(left.size(), 1u) << "nothing of the upload was on disk";
    }
    const std::string settings = test::read_file(home / ".config" / "Zephyrdrop" / "config.json");
    EXPECT_EQ(settings.find("gross.bin"), std::string::npos) << "history entry for a file that never arrived";

    // The next start takes our leftovers away and nothing else.
    test::write_file(folder() / "eigene.txt", "vom Benutzer");
    test::write_file(folder() / look_alike, "vom Benutzer");
    receiver = start_receiver();
    EXPECT_EQ(folder_names(folder()), (std::vector<std::string>{look_alike, "eigene.txt"}));
    receiver.reset();
    fs::remove_all(folder());
  }
}

}  // namespace
}  // namespace zd
