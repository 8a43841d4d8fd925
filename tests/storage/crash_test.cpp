// A process that is killed while it saves must leave a config.json that is complete: the old or the new one.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(CrashDuringSave, KilledSaverAlwaysLeavesACompleteFile) {
  GTEST_SKIP() << "starts and kills the saver through posix_spawn, pipes and signals (Linux only)";
}
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "common/clock.h"
#include "storage/config_store.h"
#include "support/test_support.h"

extern char** environ;

namespace zd {
namespace {
namespace fs = std::filesystem;

constexpr const char* DEVICE_ID = "0f1e2d3c-4b5a-4968-8776-655443322110";

// Starts the saver and waits until it has loaded the store and is about to save in its loop.
pid_t start_saver(const fs::path& folder, std::string& first_line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = ZD_CONFIG_SAVER;
  std::string argument = folder.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first_line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    first_line.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return pid;
}

TEST(CrashDuringSave, KilledSaverAlwaysLeavesACompleteFile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "Zephyrdrop";
  fs::create_directories(folder);
  nlohmann::ordered_json doc = {
      {"protocol", 5},
      {"device_id", DEVICE_ID},
      {"peers", {{{"device_id", "peer-1"}, {"name", "Handy"}, {"token", "geheim"}, {"ip", "10.0.0.1"}}}}};
  test::write_file(folder / "config.json", doc.dump());

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 60000);

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string line;
    pid_t pid = start_saver(folder, line);
    ASSERT_EQ(line, std::string("ready ") + DEVICE_ID + "\n");
    // The moment of the kill is what varies from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

    // The raw text must be a whole document; loading alone would hide a torn file behind a fresh one.
    const std::string text = test::read_file(folder / "config.json");
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text.size() << " bytes: " << text.substr(0, 200);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["device_id"], DEVICE_ID);
    EXPECT_EQ(parsed["peers"].size(), 1u);
    EXPECT_LE(parsed["received_files"].size(), 50u);

    ConfigStore store(folder, system_clock());
    EXPECT_EQ(store.identity().device_id, DEVICE_ID);
    EXPECT_TRUE(store.peer("peer-1").has_value());
  }
}

}  // namespace
}  // namespace zd
#endif
