#pragma once
// One transfer run's state, shared by whoever starts it, shows it or stops it: the window, the command line's
// jobs and the benchmarks. The run (transfer_run.h) moves it on; everyone else reads, waits or cancels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// preflight -> sending -> done | failed | cancelled; preflight -> failed | cancelled as well.
enum class JobState { preflight, sending, done, failed, cancelled };
// pending -> sending -> done | failed | cancelled; the files after the one that ended the run stay pending.
enum class FileState { pending, sending, done, failed, cancelled };

// The names on the wire ("job" answers of the control route, the command line's --json) and in events.
const char* job_state_name(JobState state);
const char* file_state_name(FileState state);
std::optional<FileState> file_state_from_name(std::string_view name);

// A file's text when a cancel ended its upload: a desktop keeps what arrived and the next send goes on from it.
inline constexpr const char* CANCELLED_RESUMABLE_TEXT = "Abgebrochen – wird beim nächsten Senden fortgesetzt.";
inline constexpr const char* CANCELLED_TEXT = "Abgebrochen";

// Stops what a run is blocked in: the upload's connection registers how to cut it while it is open.
class CancelSignal {
 public:
  // Called at once when the signal was given already.
  void arm(std::function<void()> abort);
  void disarm();
  void fire();
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::function<void()> abort_;
};

// Keeps a connection's abort registered while it lives.
class ArmedCancel {
 public:
  ArmedCancel(CancelSignal* signal, std::function<void()> abort) : signal_(signal) {
    if (signal_) signal_->arm(std::move(abort));
  }
  ~ArmedCancel() {
    if (signal_) signal_->disarm();
  }
  ArmedCancel(const ArmedCancel&) = delete;
  ArmedCancel& operator=(const ArmedCancel&) = delete;

 private:
  CancelSignal* signal_;
};

// What a run reports while it goes; every member may be left empty. Called on the thread of the run, after the
// job's own state has changed.
struct TransferObserver {
  std::function<void(std::size_t index)> started;
  std::function<void(std::size_t index, std::int64_t sent, std::int64_t total)> progress;
  std::function<void(std::size_t index)> done;
  std::function<void(std::size_t index, const std::string& error)> failed;
  // A cancel ended the upload of `index`; `text` is what the file's row says.
  std::function<void(std::size_t index, const std::string& text)> cancelled;
};

struct JobFile {
  std::string path;  // UTF-8
  std::int64_t size = 0;
  std::int64_t sent = 0;
  FileState state = FileState::pending;
  std::string error;
};

struct JobSnapshot {
  JobState state = JobState::preflight;
  std::vector<JobFile> files;
  std::string error;  // the run's message: the check's, or the failed file's
  bool unreachable = false;
  // Counts every change of a state (run or file); progress alone does not count.
  std::uint64_t changes = 0;
  bool ended() const { return state == JobState::done || state == JobState::failed || state == JobState::cancelled; }
};

class TransferJob {
 public:
  // The sizes as the files have them now; a send corrects them.
  explicit TransferJob(std::vector<std::string> paths);
  TransferJob(const TransferJob&) = delete;
  TransferJob& operator=(const TransferJob&) = delete;

  // Before the run starts.
  void observe(TransferObserver observer);
  std::vector<std::string> paths() const;

  // The run's side. begin_file is false when a cancel came first: the file does not start.
  bool begin_file(std::size_t index);
  void file_progress(std::size_t index, std::int64_t sent, std::int64_t total);
  void file_done(std::size_t index);
  void file_failed(std::size_t index, const std::string& error);
  void file_cancelled(std::size_t index, const std::string& text);
  void unreachable(const std::string& error);
  // The end of the run: done, failed or cancelled after what the files went through.
  void finish();

  // Whoever shows it. cancel is false when the run had ended already; otherwise the running upload is cut at
  // once and the run ends as cancelled.
  bool cancel();
  bool cancel_requested() const { return signal_.fired(); }
  CancelSignal& signal() { return signal_; }
  JobSnapshot snapshot() const;
  // Waits until the run has ended or `timeout` has passed, whichever comes first.
  JobSnapshot wait_end(std::chrono::milliseconds timeout) const;
  // When it ended; nothing while it runs.
  std::optional<std::chrono::steady_clock::time_point> ended_at() const;

 private:
  void set_file(std::size_t index, FileState state, const std::string& error);
  template <class Call>
  void tell(Call&& call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  JobSnapshot state_;
  std::optional<std::chrono::steady_clock::time_point> ended_;
  std::vector<TransferObserver> observers_;
  CancelSignal signal_;
};

}  // namespace zd
