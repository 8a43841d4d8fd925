/*
 * Keeps the state of one run that sends a list of files and passes its events on. The sending side
 * calls begin_file, then file_progress, then one of the closing calls for a file, and finish at
 * the end; other threads may meanwhile take snapshots, wait for the end or cancel. state_ is
 * guarded by mutex_, which is released before observers are called. Cancelling goes through
 * CancelSignal, which aborts the connection registered with it at that moment.
 */
#include "service/transfer_job.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "storage/files.h"

namespace zd {

namespace {

// Indexed by the enum's numeric value, so the order must follow JobState; the next table follows
// FileState in the same way.
constexpr const char* JOB_NAMES[] = {"preflight", "sending", "done", "failed", "cancelled"};
constexpr const char* FILE_NAMES[] = {"pending", "sending", "done", "failed", "cancelled"};

}  // namespace

const char* job_state_name(JobState state) { return JOB_NAMES[static_cast<std::size_t>(state)]; }

const char* file_state_name(FileState state) { return FILE_NAMES[static_cast<std::size_t>(state)]; }

std::optional<FileState> file_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(FILE_NAMES); ++i)
    if (name == FILE_NAMES[i]) return static_cast<FileState>(i);
  return std::nullopt;
}

// A cancel may come while no connection is registered. The signal stays fired, so the next one to
// arm is aborted at once. The callback runs with mutex_ held.
void CancelSignal::arm(std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  abort_ = std::move(abort);
  if (fired_ && abort_) abort_();
}

// Waits for a running fire to finish; after it returns, the old callback is not called any more.
void CancelSignal::disarm() {
  std::lock_guard lock(mutex_);
  abort_ = nullptr;
}

void CancelSignal::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  // Under the lock: the connection that registered it cannot go away meanwhile.
  if (abort_) abort_();
}

TransferJob::TransferJob(std::vector<std::string> paths) {
  for (std::string& path : paths) {
    JobFile file;
    std::error_code error;
    // Read before the path is moved away below. A file that cannot be read counts as size 0 and
    // stays in the list.
    const auto size = std::filesystem::file_size(path_from_utf8(path), error);
    file.size = error ? 0 : static_cast<std::int64_t>(size);
    file.path = std::move(path);
    state_.files.push_back(std::move(file));
  }
}

void TransferJob::observe(TransferObserver observer) { observers_.push_back(std::move(observer)); }

std::vector<std::string> TransferJob::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const JobFile& file : state_.files) out.push_back(file.path);
  return out;
}

template <class Call>
void TransferJob::tell(Call&& call) {
  // The observers are fixed before the run starts, so they are read without the lock, and may read the job.
  for (const TransferObserver& observer : observers_) call(observer);
}

// An index out of range throws. Observers are left to the callers, which tell them after this
// returns and the lock is free.
void TransferJob::set_file(std::size_t index, FileState state, const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    JobFile& file = state_.files.at(index);
    file.state = state;
    file.error = error;
    // Closes the gap when the last progress report stopped short of the full size.
    if (state == FileState::done) file.sent = file.size;
    ++state_.changes;
  }
  changed_.notify_all();
}

bool TransferJob::begin_file(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    // On a cancelled run the file stays pending. With file 0 done and file 1 refused here, finish
    // finds not all done, none failed and the signal fired: cancelled.
    if (signal_.fired()) return false;
    state_.state = JobState::sending;
  }
  set_file(index, FileState::sending, {});
  tell([&](const TransferObserver& o) {
    if (o.started) o.started(index);
  });
  return true;
}

void TransferJob::file_progress(std::size_t index, std::int64_t sent, std::int64_t total) {
  {
    std::lock_guard lock(mutex_);
    JobFile& file = state_.files.at(index);
    file.sent = sent;
    // The total reported by the transfer replaces the size read at the start. Progress neither
    // raises `changes` nor wakes waiters.
    file.size = total;
  }
  tell([&](const TransferObserver& o) {
    if (o.progress) o.progress(index, sent, total);
  });
}

void TransferJob::file_done(std::size_t index) {
  set_file(index, FileState::done, {});
  tell([&](const TransferObserver& o) {
    if (o.done) o.done(index);
  });
}

void TransferJob::file_failed(std::size_t index, const std::string& error) {
  set_file(index, FileState::failed, error);
  tell([&](const TransferObserver& o) {
    if (o.failed) o.failed(index, error);
  });
}

void TransferJob::file_cancelled(std::size_t index, const std::string& text) {
  set_file(index, FileState::cancelled, text);
  tell([&](const TransferObserver& o) {
    if (o.cancelled) o.cancelled(index, text);
  });
}

// Records the reason without ending the run; finish does that. The text set here is kept over any
// file's message.
void TransferJob::unreachable(const std::string& error) {
  std::lock_guard lock(mutex_);
  state_.unreachable = true;
  state_.error = error;
}

void TransferJob::finish() {
  {
    std::lock_guard lock(mutex_);
    // The first end counts: a second call changes neither the result nor the time.
    if (state_.ended()) return;
    // all_done starts true, so an empty list ends as done unless the receiver was unreachable.
    bool all_done = true, failed = false, cancelled = false;
    for (const JobFile& file : state_.files) {
      all_done = all_done && file.state == FileState::done;
      failed = failed || file.state == FileState::failed;
      cancelled = cancelled || file.state == FileState::cancelled;
      // The failed file's own message is the run's message, as the window shows it in the row.
      if (file.state == FileState::failed && state_.error.empty()) state_.error = file.error;
    }
    // A cancel that came after the last file arrived changes nothing: everything was sent. A run that ended
    // otherwise short of its files (a check that failed, a worker that gave up) failed unless it was cancelled.
    const bool stopped = cancelled || signal_.fired();
    // A failed file outweighs a cancel: one failed and one cancelled give failed.
    if (all_done && !state_.unreachable)
      state_.state = JobState::done;
    else if (stopped && !failed)
      state_.state = JobState::cancelled;
    else
      state_.state = JobState::failed;
    ++state_.changes;
    ended_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

// True means the signal was raised, not that the run has stopped; it may still end as done. The
// lock is released first, so the abort callback runs without the job's mutex.
bool TransferJob::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_.ended()) return false;
  }
  signal_.fire();
  return true;
}

JobSnapshot TransferJob::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

JobSnapshot TransferJob::wait_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a run already over returns at once. On a timeout
  // the snapshot shows a run still going, and callers must check ended().
  changed_.wait_for(lock, timeout, [&] { return state_.ended(); });
  return state_;
}

std::optional<std::chrono::steady_clock::time_point> TransferJob::ended_at() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace zd
