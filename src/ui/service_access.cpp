#include "ui/service_access.h"

#include "common/clock.h"
#include "common/constants.h"
#include "desktop/autostart.h"
#include "service/runtime.h"
#include "service/transfer_check.h"
#include "service/transfer_run.h"

namespace zd {

bool UiSettings::service_enabled() const { return store_->snapshot().enabled; }

bool UiSettings::clipboard_auto() const { return store_->snapshot().clipboard_auto; }

bool UiSettings::autostart() const { return store_->snapshot().autostart; }

// These switches hold for this run when the file cannot be written: the user sees the failure and the state
// they chose, not a switch that jumps back.
void UiSettings::set_clipboard_auto(bool on) {
  store_->update([on](Settings& settings) { settings.clipboard_auto = on; },
                 ConfigStore::OnSaveFailure::keep_for_this_run);
}

void UiSettings::set_autostart(bool on) {
  store_->update([on](Settings& settings) { settings.autostart = on; }, ConfigStore::OnSaveFailure::keep_for_this_run);
}

bool UiSettings::autostart_prompt_done() const {
  // Compares the generation instead of the plain flag: raising the constant makes an earlier
  // answer count as not asked, and the question comes up again.
  return store_->snapshot().autostart_prompt_generation == AUTOSTART_PROMPT_GENERATION;
}

void UiSettings::mark_autostart_prompted(bool entry_present) {
  // All three fields change in one update, so they are saved together.
  store_->update(
      [entry_present](Settings& settings) {
        // Only ever switches on: without an entry the stored choice stays as it was.
        if (entry_present) settings.autostart = true;
        settings.autostart_prompted = true;
        settings.autostart_prompt_generation = AUTOSTART_PROMPT_GENERATION;
      },
      ConfigStore::OnSaveFailure::keep_for_this_run);
}

std::vector<ReceivedItem> UiSettings::received_files() const { return store_->snapshot().received_files; }

void UiSettings::clear_received_files() {
  store_->update([](Settings& settings) { settings.received_files.clear(); },
                 ConfigStore::OnSaveFailure::keep_for_this_run);
}

std::optional<Peer> UiSettings::peer(const std::string& device_id) const { return store_->peer(device_id); }

void UiSettings::remove_peer(const std::string& device_id) { store_->remove_peer(device_id); }

RuntimeLink::RuntimeLink(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

void RuntimeLink::start() { runtime_->start(); }
void RuntimeLink::stop() { runtime_->stop(); }

std::vector<SeenDevice> RuntimeLink::visible_devices() const { return runtime_->registry().visible_devices(); }
std::vector<SeenDevice> RuntimeLink::paired_devices() const { return runtime_->registry().paired_devices(); }
void RuntimeLink::drop_seen(const std::string& device_id) const { runtime_->registry().drop_seen(device_id); }
double RuntimeLink::monotonic_now() const { return clock_->monotonic(); }
bool RuntimeLink::encrypted(const std::string& device_id) const {
  return runtime_->trust().pins().key_of(device_id).has_value();
}

std::string RuntimeLink::current_pair_code() const { return runtime_->pair_codes().current().code; }
std::string RuntimeLink::new_pair_code() const { return runtime_->pair_codes().renew(); }
void RuntimeLink::set_enabled(bool enabled) const { runtime_->set_enabled(enabled); }

SeenDevice RuntimeLink::preflight(const SeenDevice& device) const { return runtime_->client().preflight(device); }
SeenDevice RuntimeLink::probe_status(const std::string& ip, int port, double timeout) const {
  return runtime_->client().probe_status(ip, port, timeout);
}
Peer RuntimeLink::pair(const SeenDevice& device, const std::string& code) const {
  return runtime_->client().pair(device, code);
}
void RuntimeLink::send_clipboard(const SeenDevice& device, const std::string& text, bool manual) const {
  runtime_->client().send_clipboard(device, text, manual);
}
std::int64_t RuntimeLink::send_ping(const SeenDevice& device) const { return runtime_->client().send_ping(device); }
void RuntimeLink::send_files(const SeenDevice& device, TransferJob& job) const {
  run_job(*runtime_, device, job, false);
}
void RuntimeLink::abandon_upload(const std::string& device_id, const std::string& path) const {
  SeenDevice device;
  device.device_id = device_id;
  for (const SeenDevice& paired : runtime_->registry().paired_devices())
    if (paired.device_id == device_id) device = paired;
  zd::abandon_upload(*runtime_, device, path);
}

void RuntimeLink::notify_unpaired(const Peer& peer) const { runtime_->client().notify_unpaired(peer); }

}  // namespace zd
