/*
 * Drives a transfer job through an optional reachability check and then its files in order,
 * turning exceptions from the client into job states. Each file passes begin_file, progress calls
 * and one closing call, and every path ends in finish(), which settles the outcome. The two
 * wrappers run a job of their own on the calling thread and read the result from its snapshot.
 */
#include "service/transfer_run.h"

#include <exception>
#include <optional>

#include "common/constants.h"
#include "common/labels.h"
#include "service/runtime.h"

namespace zd {

namespace {

// What a cut upload left: a desktop keeps the bytes that arrived, a phone drops them.
std::string cancel_text(Runtime& runtime, const SeenDevice& device) {
  // The stored pairing's role wins; the role the device was seen with counts only when no pairing
  // is found.
  const std::optional<Peer> peer = runtime.config->peer(device.device_id);
  return (peer ? peer->role : device.role) == ROLE ? CANCELLED_RESUMABLE_TEXT : CANCELLED_TEXT;
}

}  // namespace

void run_job(Runtime& runtime, const SeenDevice& device, TransferJob& job, bool check) {
  if (check) {
    try {
      runtime.client().preflight(device);
    } catch (const std::exception& error) {
      job.unreachable(error.what());
      job.finish();
      return;
    }
  }
  const std::vector<std::string> paths = job.paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A cancel during the check or between two files takes effect here, leaving this file pending.
    if (!job.begin_file(i)) break;
    std::string error;
    try {
      runtime.client().send_file(
          device, paths[i], [&](std::int64_t sent, std::int64_t total) { job.file_progress(i, sent, total); },
          &job.signal());
    } catch (const std::exception& failure) {
      error = failure.what();
    } catch (...) {
      error = "Unbekannter Fehler.";
    }
    // Whatever a cut connection made of the upload, the user stopped it.
    if (job.cancel_requested() && !error.empty()) {
      job.file_cancelled(i, cancel_text(runtime, device));
      break;
    }
    if (!error.empty()) {
      job.file_failed(i, error);
      // With three files and the second failing, the first stays done and the third pending.
      break;
    }
    // An upload that completed despite a cancel still counts as done.
    job.file_done(i);
  }
  job.finish();
}

bool run_transfer(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                  const TransferObserver& observer) {
  TransferJob job(paths);
  job.observe(observer);
  run_job(runtime, device, job, true);
  const JobSnapshot end = job.snapshot();
  if (end.unreachable) throw PreflightFailure(end.error);
  return end.state == JobState::done;
}

bool send_files(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                const TransferObserver& observer) {
  TransferJob job(paths);
  job.observe(observer);
  // Without the check, an unreachable device shows up as the first file's failure.
  run_job(runtime, device, job, false);
  return job.snapshot().state == JobState::done;
}

std::string sent_line(const std::string& device_name, const std::string& file_name, std::int64_t size) {
  return "An " + device_name + " gesendet: " + file_name + " (" + human_size(size) + ")";
}

}  // namespace zd
