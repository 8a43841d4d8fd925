// The one transfer run shared by the window, the command line and the benchmark: a preflight, the files in
// order, the end at the first failure. Against our own server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "service/transfer_run.h"
#include "storage/files.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

const Peer SENDER{"peer-0001", "Handy", "token-abc", "desktop", "linux", "127.0.0.1", 0};

class TransferRunTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    receiver = std::make_unique<LiveRuntime>();
    receiver->store->add_peer(SENDER);
    const std::uint16_t port = receiver->start();
    sender_store = std::make_shared<ConfigStore>(sender_dir.path(), clock);
    sender_store->update([](Settings& settings) { settings.device_id = SENDER.device_id; });
    sender = Runtime::create(sender_store, std::make_shared<EventChannel>(), clock);
    target.device_id = receiver->store->identity().device_id;
    target.name = "Büro-PC";
    target.ip = "127.0.0.1";
    target.port = port;
    target.paired = true;
    sender_store->add_peer({target.device_id, target.name, SENDER.token, "desktop", "linux", "127.0.0.1", port});
  }

  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = files.path() / name;
    write_file(path, content);
    return path_to_utf8(path);
  }
  // What the observer heard, one word per call: "started 0", "done 0", "failed 1".
  TransferObserver recorder() {
    TransferObserver observer;
    observer.started = [this](std::size_t i) { calls.push_back("started " + std::to_string(i)); };
    observer.progress = [this](std::size_t i, std::int64_t sent, std::int64_t total) {
      if (sent == total) calls.push_back("sent " + std::to_string(i));
    };
    observer.done = [this](std::size_t i) { calls.push_back("done " + std::to_string(i)); };
    observer.failed = [this](std::size_t i, const std::string& error) {
      calls.push_back("failed " + std::to_string(i));
      failure = error;
    };
    return observer;
  }
  fs::path folder() const { return home / "Downloads" / "Zephyrdrop"; }

  std::unique_ptr<LiveRuntime> receiver;
  TempDir sender_dir;
  TempDir files;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConfigStore> sender_store;
  std::shared_ptr<Runtime> sender;
  SeenDevice target;
  std::vector<std::string> calls;
  std::string failure;
};

TEST_F(TransferRunTest, SendsInOrderAndStopsAtTheFirstFailureLeavingTheRestUnsent) {
  const std::vector<std::string> paths = {file("eins.txt", "1"), path_to_utf8(files.path() / "fehlt.txt"),
                                          file("drei.txt", "333")};
  EXPECT_FALSE(run_transfer(*sender, target, paths, recorder()));
  EXPECT_EQ(calls, (std::vector<std::string>{"started 0", "sent 0", "done 0", "started 1", "failed 1"}));
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(read_file(folder() / "eins.txt"), "1");
  EXPECT_FALSE(fs::exists(folder() / "drei.txt")) << "a file after the failure was sent";

  calls.clear();
  EXPECT_TRUE(send_files(*sender, target, {paths[2]}, recorder()));
  EXPECT_EQ(calls, (std::vector<std::string>{"started 0", "sent 0", "done 0"}));
  EXPECT_EQ(read_file(folder() / "drei.txt"), "333");
}

TEST_F(TransferRunTest, AnUnreachableDeviceFailsThePreflightAndNothingStarts) {
  receiver.reset();  // nothing listens on the target's port any more
  EXPECT_THROW(run_transfer(*sender, target, {file("eins.txt", "1")}, recorder()), PreflightFailure);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zd::test
