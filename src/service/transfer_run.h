#pragma once
// One transfer run to one device: a single reachability check, then the files one after the other, ending at
// the first failure (the files after it stay unsent, so that a retry sends them in the same order).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/records.h"
#include "service/transfer_job.h"

namespace zd {

class Runtime;

// The reachability check failed; nothing was sent.
class PreflightFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `job` to `device`: the reachability check first when `check` is set (a failure ends the job as
// failed and unreachable, nothing sent), then its files one after the other until the first failure or a
// cancel. The job has ended when this returns.
void run_job(Runtime& runtime, const SeenDevice& device, TransferJob& job, bool check);

// Sends `paths` (UTF-8) to `device` one after the other, without the reachability check; true when every file
// arrived, false after the first failure (reported through `failed`). The window runs its check apart, first.
bool send_files(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                const TransferObserver& observer);

// The reachability check, then send_files. Throws PreflightFailure when the device cannot be reached; otherwise true
// when every file arrived, false after the first failure (reported through `failed`).
bool run_transfer(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                  const TransferObserver& observer);

// The activity log's line for one file that arrived; the window and the command line write the same words.
std::string sent_line(const std::string& device_name, const std::string& file_name, std::int64_t size);

}  // namespace zd
