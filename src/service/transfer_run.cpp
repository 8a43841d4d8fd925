/*
 * Sends a list of files to one device in order and reports each step to the observer, stopping at
 * the first error.
 */
#include "service/transfer_run.h"

#include <exception>

#include "common/labels.h"
#include "service/runtime.h"

namespace zd {

bool run_transfer(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                  const TransferObserver& observer) {
  try {
    runtime.client().preflight(device);
  } catch (const std::exception& error) {
    // The separate type lets callers tell an unreachable device from a failed file, which only
    // returns false.
    throw PreflightFailure(error.what());
  }
  return send_files(runtime, device, paths, observer);
}

bool send_files(Runtime& runtime, const SeenDevice& device, const std::vector<std::string>& paths,
                const TransferObserver& observer) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (observer.started) observer.started(i);
    try {
      // An exception from the progress callback leaves through send_file and so counts as this
      // file's failure.
      runtime.client().send_file(device, paths[i], [&](std::int64_t sent, std::int64_t total) {
        if (observer.progress) observer.progress(i, sent, total);
      });
    } catch (const std::exception& error) {
      if (observer.failed) observer.failed(i, error.what());
      return false;
    } catch (...) {
      if (observer.failed) observer.failed(i, "Unbekannter Fehler.");
      return false;
    }
    // Outside the try block, so an exception thrown here cannot report an arrived file as failed.
    if (observer.done) observer.done(i);
  }
  return true;
}

std::string sent_line(const std::string& device_name, const std::string& file_name, std::int64_t size) {
  return "An " + device_name + " gesendet: " + file_name + " (" + human_size(size) + ")";
}

}  // namespace zd
