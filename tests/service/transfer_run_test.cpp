// The one transfer run shared by the window, the command line and the benchmark: a preflight, the files in
// order, the end at the first failure. Against our own server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "service/control.h"
#include "service/transfer_run.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "support/holding_proxy.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

// The sending device as the receiver knows it. The fixture reuses its id and token for the
// sender's own store, so that both ends hold matching pair data.
const Peer SENDER{"peer-0001", "Handy", "token-abc", "desktop", "linux", "127.0.0.1", 0};

// A receiver with a running server and a sender runtime that is used for its outgoing calls and is
// not started here. Each has its own store, and each store lists the other as a peer.
class TransferRunTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    receiver = std::make_unique<LiveRuntime>();
    receiver->store->add_peer(SENDER);
    // The port is known only once the server has started, so the target and the sender's peer
    // entry are filled in after this call.
    const std::uint16_t port = receiver->start();
    sender_store = std::make_shared<ConfigStore>(sender_dir.path(), clock);
    // Without this id the sender's requests would not match the peer entry that the receiver
    // holds.
    sender_store->update([](Settings& settings) { settings.device_id = SENDER.device_id; });
    sender = Runtime::create(sender_store, std::make_shared<EventChannel>(), clock);
    target.device_id = receiver->store->identity().device_id;
    target.name = "Büro-PC";
    target.ip = "127.0.0.1";
    target.port = port;
    target.paired = true;
    sender_store->add_peer({target.device_id, target.name, SENDER.token, "desktop", "linux", "127.0.0.1", port});
  }

  // Writes a file into the test's own folder and returns its path as UTF-8 text, the form in which
  // the paths are handed to the runs.
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = files.path() / name;
    write_file(path, content);
    return path_to_utf8(path);
  }
  // What the observer heard, one word per call: "started 0", "done 0", "failed 1".
  TransferObserver recorder() {
    // The callbacks capture the fixture and append to calls, so the observer must not be used
    // after the test has ended.
    TransferObserver observer;
    observer.started = [this](std::size_t i) { calls.push_back("started " + std::to_string(i)); };
    observer.progress = [this](std::size_t i, std::int64_t sent, std::int64_t total) {
      // Notes the last progress step alone; how many steps come before it depends on the transfer
      // and would make the expected list unstable.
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

  // Held by pointer so that a test can take the receiver away in the middle by resetting it.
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
  // The second path is never written, so the run meets a missing file between two good ones.
  const std::vector<std::string> paths = {file("eins.txt", "1"), path_to_utf8(files.path() / "fehlt.txt"),
                                          file("drei.txt", "333")};
  EXPECT_FALSE(run_transfer(*sender, target, paths, recorder()));
  // Index 0 runs through to "done 0", index 1 starts and fails, and nothing is heard of index 2,
  // so the run ended at the failure.
  EXPECT_EQ(calls, (std::vector<std::string>{"started 0", "sent 0", "done 0", "started 1", "failed 1"}));
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(read_file(folder() / "eins.txt"), "1");
  EXPECT_FALSE(fs::exists(folder() / "drei.txt")) << "a file after the failure was sent";

  calls.clear();
  // Sending the rest is a new run with its own numbering: "drei.txt", index 2 before, is index 0
  // here.
  EXPECT_TRUE(send_files(*sender, target, {paths[2]}, recorder()));
  EXPECT_EQ(calls, (std::vector<std::string>{"started 0", "sent 0", "done 0"}));
  EXPECT_EQ(read_file(folder() / "drei.txt"), "333");
}

TEST_F(TransferRunTest, AnUnreachableDeviceFailsThePreflightAndNothingStarts) {
  receiver.reset();  // nothing listens on the target's port any more
  // The failed check is thrown, not reported through the observer, which is why calls stays empty.
  EXPECT_THROW(run_transfer(*sender, target, {file("eins.txt", "1")}, recorder()), PreflightFailure);
  EXPECT_TRUE(calls.empty());
}

// ---- the job's states, without a network ----

TEST(TransferJobStates, EveryWayThroughTheRunEndsWhereItShould) {
  // One letter per step: c = cancel, b/B = begin file (allowed / refused), d = done, f = failed, x = cancelled,
  // u = unreachable; then finish.
  struct Case {
    const char* name;
    const char* steps;
    JobState end;
    // The expected end states of the job's two files, in order.
    std::vector<FileState> files;
    // What cancel() returns once the job has finished; false in all the cases below.
    bool cancel_after_end;
  };
  using F = FileState;
  // Example "bdbcx": file 0 begins and is done, file 1 begins, the cancel arrives and file 1 is
  // marked cancelled, giving done, cancelled. In "bdcB" the cancel falls between the files, so
  // file 1 is refused and stays pending. In "bdbdc" the cancel is accepted, but with both files
  // done the job still ends as done.
  const Case cases[] = {
      {"all arrive", "bdbd", JobState::done, {F::done, F::done}, false},
      {"the first fails", "bf", JobState::failed, {F::failed, F::pending}, false},
      {"unreachable", "u", JobState::failed, {F::pending, F::pending}, false},
      {"cancel during the check", "cB", JobState::cancelled, {F::pending, F::pending}, false},
      {"cancel during the check that then fails", "cu", JobState::cancelled, {F::pending, F::pending}, false},
      {"cancel during a file", "bdbcx", JobState::cancelled, {F::done, F::cancelled}, false},
      {"cancel between files", "bdcB", JobState::cancelled, {F::done, F::pending}, false},
      {"cancel after the last file arrived", "bdbdc", JobState::done, {F::done, F::done}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths do not exist and need not: the steps below drive the job by hand and nothing opens
    // the files.
    TransferJob job({"/nicht/da/a", "/nicht/da/b"});
    std::vector<std::string> heard;
    TransferObserver observer;
    observer.started = [&](std::size_t i) { heard.push_back("started " + std::to_string(i)); };
    observer.cancelled = [&](std::size_t i, const std::string& text) {
      heard.push_back("cancelled " + std::to_string(i) + " " + text);
    };
    job.observe(observer);
    // Moves on with the step 'd' alone, so the other steps act on the file that is current.
    std::size_t file = 0;
    bool cancelled = false;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'c':
          EXPECT_TRUE(job.cancel()) << "a running job takes a cancel";
          cancelled = true;
          break;
        case 'b':
          EXPECT_TRUE(job.begin_file(file));
          EXPECT_EQ(job.snapshot().state, JobState::sending);
          break;
        case 'B':
          EXPECT_FALSE(job.begin_file(file)) << "no file starts after a cancel";
          break;
        case 'd':
          job.file_done(file++);
          break;
        case 'f':
          job.file_failed(file, "kaputt");
          break;
        case 'x':
          job.file_cancelled(file, CANCELLED_RESUMABLE_TEXT);
          break;
        case 'u':
          job.unreachable("nicht erreichbar");
          break;
      }
    }
    // Even after a failure, a cancel or an unreachable device the job counts as running until
    // finish is called, so a waiter does not wake too early.
    EXPECT_FALSE(job.snapshot().ended()) << "only finish ends it";
    job.finish();
    const JobSnapshot end = job.snapshot();
    // Compared by name so that a failed check prints a readable state.
    EXPECT_EQ(job_state_name(end.state), std::string(job_state_name(c.end)));
    ASSERT_EQ(end.files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i)
      EXPECT_EQ(file_state_name(end.files[i].state), std::string(file_state_name(c.files[i]))) << i;
    EXPECT_EQ(job.cancel(), c.cancel_after_end) << "an ended job takes no cancel";
    // After "bdbd" the late cancel is refused and must leave no trace, while a cancel taken during
    // the run stays recorded even if the job ended as done.
    EXPECT_EQ(job.cancel_requested(), cancelled) << "a cancel after the end is not recorded";
    // With a timeout of zero this cannot wait, so it shows that an ended job answers at once.
    EXPECT_TRUE(job.wait_end(std::chrono::milliseconds(0)).ended());
    if (std::string(c.steps).find('x') != std::string::npos) {
      EXPECT_EQ(heard.back(), "cancelled 1 " + std::string(CANCELLED_RESUMABLE_TEXT));
    }
  }
  // The names are the wire's and read back.
  for (FileState state : {F::pending, F::sending, F::done, F::failed, F::cancelled})
    EXPECT_EQ(file_state_from_name(file_state_name(state)), state);
  EXPECT_EQ(file_state_from_name("sent"), std::nullopt);
}

TEST(TransferJobStates, AWaiterWakesAtTheEndNotAtTheTimeout) {
  TransferJob job({"/nicht/da"});
  // The wait runs on its own thread with an hour's timeout, so a missed wake-up shows as a hanging
  // test. Should finish come before the wait begins, the wait has to return at once, so the
  // outcome does not depend on timing.
  auto waiting = std::async(std::launch::async, [&] { return job.wait_end(std::chrono::hours(1)); });
  job.unreachable("weg");
  job.finish();
  EXPECT_EQ(waiting.get().state, JobState::failed);
}

// ---- cancel against a real receiver, through a relay that can hold the bytes back ----

std::string random_content(std::size_t size) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated; varied bytes
  // make a part joined at the wrong place show up in the comparison.
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The same pair of devices with a relay between them that can stop passing bytes, so that a cancel
// meets an upload that is surely still under way.
class CancelTest : public TransferRunTest {
 protected:
  void SetUp() override {
    TransferRunTest::SetUp();
    // Built while target.port is still the receiver's real port; the next line replaces it with
    // the relay's.
    proxy = std::make_unique<HoldingProxy>("127.0.0.1", 0, "127.0.0.1", target.port);
    target.port = proxy->port();
    // The base SetUp stored the receiver's own port in the peer entry, so it is given again with
    // the relay's port.
    sender_store->add_peer({target.device_id, target.name, SENDER.token, "desktop", "linux", "127.0.0.1", target.port});
  }
  std::unique_ptr<HoldingProxy> proxy;
};

TEST_F(CancelTest, ACancelCutsTheRunningUploadTheReceiverKeepsItsPartAndTheNextSendGoesOn) {
  const std::string content = random_content(40 << 20);
  const std::string path = file("gross.bin", content);
  const std::string after = file("danach.txt", "danach");
  // Holds after 6 MiB of 40 MiB, leaving far more unsent than the connection's buffers are
  // expected to take, so the upload blocks.
  proxy->hold_after(6 << 20);
  TransferJob job({path, after});
  // Runs on its own thread, because the upload blocks and the cancel has to come from outside it.
  auto run = std::async(std::launch::async, [&] { run_job(*sender, target, job, true); });
  // Waits for both signs: the relay is holding, and the job has counted sent bytes, so the cancel
  // falls into the file and not into the preflight.
  ASSERT_TRUE(eventually([&] { return proxy->holding() && job.snapshot().files[0].sent > 0; }, 20.0))
      << "the upload never got under way";
  ASSERT_TRUE(job.cancel());
  // The upload is blocked on a full connection; only cutting it ends the run.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel did not cut the upload";
  // Passes on an exception thrown inside the run, which would otherwise go unnoticed.
  run.get();
  const JobSnapshot end = job.snapshot();
  EXPECT_EQ(end.state, JobState::cancelled);
  EXPECT_EQ(end.files[0].state, FileState::cancelled);
  EXPECT_EQ(end.files[0].error, CANCELLED_RESUMABLE_TEXT);
  EXPECT_EQ(end.files[1].state, FileState::pending) << "the file after it stays waiting";

  // The relay lets the receiver see the connection end, as it would have with a direct one.
  proxy->cut_all();
  const fs::path parts = folder() / std::string(KEPT_PARTS_FOLDER);
  // The receiver keeps its part after noticing the closed connection, on its own threads, so the
  // folder is polled and not checked once.
  ASSERT_TRUE(eventually([&] { return fs::exists(parts) && !fs::is_empty(parts); }, 20.0)) << "no part kept";
  proxy->release();
  // The value is dropped here; the call after the second run is the one compared with the file
  // size.
  proxy->take_largest();
  // A new job with the same paths, since the ended one cannot run again; the cancelled file goes
  // on and the waiting one is sent after it.
  TransferJob again({path, after});
  run_job(*sender, target, again, true);
  EXPECT_EQ(again.snapshot().state, JobState::done);
  EXPECT_EQ(read_file(folder() / "gross.bin"), content);
  EXPECT_EQ(read_file(folder() / "danach.txt"), "danach");
  // A complete resend would carry at least the 41943040 bytes of the file, so a smaller figure
  // shows that the kept part was used.
  EXPECT_LT(proxy->take_largest(), static_cast<std::int64_t>(content.size())) << "it started over";
}

TEST_F(CancelTest, TheControlRoutesJobRequestWaitsForTheEndAndCancelEndsIt) {
  // Sends a command to the sender's control function directly, without a socket, and returns its
  // JSON answer.
  const auto call = [&](const nlohmann::ordered_json& request) { return run_control_command(sender, request, false); };
  // A small file: the one waiting request after the start answers with the end.
  const auto small = call({{"command", "send"}, {"files", {file("klein.txt", "klein")}}});
  // The default false also covers an answer that lacks the "ok" field; the dump then shows what
  // came instead.
  ASSERT_TRUE(small.value("ok", false)) << small.dump();
  const auto done = call({{"command", "job"}, {"job", small["job"]}, {"wait_ms", 250}});
  // A run on loopback may outlast one progress step on a slow machine; the next request then has it.
  auto last = done;
  // At most 40 further requests of 250 ms each, so about ten seconds before the check below fails.
  for (int i = 0; i < 40 && (last["state"] == "sending" || last["state"] == "preflight"); ++i)
    last = call({{"command", "job"}, {"job", small["job"]}, {"wait_ms", 250}});
  EXPECT_EQ(last["state"], "done") << last.dump();
  EXPECT_EQ(last["files"][0]["status"], "done");

  // A held upload: the waiting request answers with the progress while it goes, then with the cancel.
  proxy->hold_after(6 << 20);
  const auto big = call({{"command", "send"}, {"files", {file("gross.bin", random_content(40 << 20))}}});
  ASSERT_TRUE(big.value("ok", false)) << big.dump();
  // Makes sure that the upload is stuck in the relay, so the request that follows cannot find a
  // finished job.
  ASSERT_TRUE(eventually([&] { return proxy->holding(); }, 20.0));
  // Nothing ends the job within the 250 ms, so the answer is the current progress.
  const auto going = call({{"command", "job"}, {"job", big["job"]}, {"wait_ms", 250}});
  EXPECT_EQ(going["state"], "sending") << going.dump();
  EXPECT_EQ(going["files"][0]["status"], "sending");
  EXPECT_EQ(call({{"command", "cancel"}, {"job", big["job"]}})["cancelled"], true);
  nlohmann::ordered_json ended = call({{"command", "job"}, {"job", big["job"]}, {"wait_ms", 250}});
  // The cancel is acknowledged before the run has wound up, so the state may still read "sending"
  // for a while.
  for (int i = 0; i < 40 && ended["state"] == "sending"; ++i)
    ended = call({{"command", "job"}, {"job", big["job"]}, {"wait_ms", 250}});
  EXPECT_EQ(ended["state"], "cancelled") << ended.dump();
  EXPECT_EQ(ended["kind"], control_kind::CANCELLED);
  EXPECT_EQ(ended["files"][0]["error"], CANCELLED_RESUMABLE_TEXT);
  // A second cancel for the same job is answered, but with false, as in the state test above.
  EXPECT_EQ(call({{"command", "cancel"}, {"job", big["job"]}})["cancelled"], false) << "it had ended";
  // Lets the relay pass bytes again before the fixture is taken down.
  proxy->release();
}

}  // namespace
}  // namespace zd::test
