#include "ui/service_access.h"

#include <mutex>

#include "common/clock.h"
#include "common/constants.h"
#include "desktop/autostart.h"
#include "service/runtime.h"

namespace zd {

bool UiSettings::service_enabled() const {
  std::lock_guard lock(store_->lock);
  return store_->enabled;
}

bool UiSettings::clipboard_auto() const {
  std::lock_guard lock(store_->lock);
  return store_->clipboard_auto;
}

bool UiSettings::autostart() const {
  std::lock_guard lock(store_->lock);
  return store_->autostart;
}

void UiSettings::set_clipboard_auto(bool on) {
  std::lock_guard lock(store_->lock);
  store_->clipboard_auto = on;
  store_->save();
}

void UiSettings::set_autostart(bool on) {
  std::lock_guard lock(store_->lock);
  store_->autostart = on;
  store_->save();
}

bool UiSettings::autostart_prompt_done() const {
  std::lock_guard lock(store_->lock);
  return store_->autostart_prompt_generation == AUTOSTART_PROMPT_GENERATION;
}

void UiSettings::mark_autostart_prompted(bool entry_present) {
  std::lock_guard lock(store_->lock);
  if (entry_present) store_->autostart = true;
  store_->autostart_prompted = true;
  store_->autostart_prompt_generation = AUTOSTART_PROMPT_GENERATION;
  store_->save();
}

std::vector<ReceivedItem> UiSettings::received_files() const {
  std::lock_guard lock(store_->lock);
  return store_->received_files;
}

void UiSettings::clear_received_files() {
  std::lock_guard lock(store_->lock);
  store_->received_files.clear();
  store_->save();
}

std::optional<Peer> UiSettings::peer(const std::string& device_id) const { return store_->peer(device_id); }

void UiSettings::remove_peer(const std::string& device_id) { store_->remove_peer(device_id); }

ServiceLink::ServiceLink(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

std::vector<SeenDevice> ServiceLink::visible_devices() const { return runtime_->visible_devices(); }
std::vector<SeenDevice> ServiceLink::paired_devices() const { return runtime_->paired_devices(); }
void ServiceLink::drop_seen(const std::string& device_id) const { runtime_->drop_seen(device_id); }
double ServiceLink::monotonic_now() const { return clock_->monotonic(); }

std::string ServiceLink::current_pair_code() const { return runtime_->pair_code_state().first; }
std::string ServiceLink::new_pair_code() const { return runtime_->generate_pair_code(); }
void ServiceLink::set_enabled(bool enabled) const { runtime_->set_enabled(enabled); }

SeenDevice ServiceLink::preflight(const SeenDevice& device) const { return runtime_->preflight(device); }
SeenDevice ServiceLink::probe_status(const std::string& ip, int port, double timeout) const {
  return runtime_->probe_status(ip, port, timeout);
}
Peer ServiceLink::pair(const SeenDevice& device, const std::string& code) const { return runtime_->pair(device, code); }
void ServiceLink::send_clipboard(const SeenDevice& device, const std::string& text, bool manual) const {
  runtime_->send_clipboard(device, text, manual);
}
std::int64_t ServiceLink::send_ping(const SeenDevice& device) const { return runtime_->send_ping(device); }
void ServiceLink::send_file(const SeenDevice& device, const std::string& path,
                            const std::function<void(std::int64_t, std::int64_t)>& progress) const {
  runtime_->send_file(device, path, progress);
}

}  // namespace zd
