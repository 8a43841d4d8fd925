// Window features whose full behaviour is still to come. Each block keeps the program running in the
// meantime (timers re-arm, the drop overlay shows); the file that builds a feature replaces its block.
#include <QTimer>

#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"

namespace zd {

// --- pairing dialog
void App::_refresh_pair_dialog_devices() {}
std::optional<SeenDevice> App::_selected_pair_candidate() { return std::nullopt; }
void App::_open_pair_dialog() {}
void App::_new_pair_code() { own_code_var->set(QString::fromStdString(runtime->generate_pair_code())); }
void App::_probe_manual_ip() {}
void App::_pair_selected() {}
void App::_on_pair_done(const ev::PairDone&) {}
void App::_on_pair_probe_done(const ev::PairProbeDone&) {}

// --- autostart
void App::_maybe_prompt_autostart() {}
void App::_change_autostart() {}

// --- clipboard and ping
void App::_change_clipboard_auto() {
  try {
    std::lock_guard lock(config_store->lock);
    config_store->clipboard_auto = clipboard_auto_var->get();
    config_store->save();
  } catch (const std::exception& error) {
    _log(QString::fromUtf8(error.what()));
  }
  if (tray) _rebuild_tray_menu();
}
void App::_toggle_clipboard_from_tray() {
  bool stored = false;
  {
    std::lock_guard lock(config_store->lock);
    stored = config_store->clipboard_auto;
  }
  clipboard_auto_var->set(!stored);
  _change_clipboard_auto();
}
std::optional<QString> App::_read_clipboard_text() { return std::nullopt; }
void App::_poll_clipboard() {
  if (_quitting) return;
  QTimer::singleShot(700, this, &App::_poll_clipboard);
}
void App::_clipboard_auto_worker(std::shared_ptr<Runtime>, std::vector<SeenDevice>, std::string) {}
void App::_send_clipboard_manual() {}
void App::_apply_remote_clipboard(const std::string&, const std::string&, bool) {}
void App::_send_ping() {}
void App::_on_ping_received(const ev::PingReceived&) {}
void App::_on_ping_sent(const ev::PingSent&) {}

// --- target device
void App::_refresh_devices() {
  _update_mode_view();
  QTimer::singleShot(800, this, &App::_refresh_devices);
}
std::optional<SeenDevice> App::_selected_device() { return std::nullopt; }
std::optional<SeenDevice> App::_selected_paired_device() {
  std::vector<SeenDevice> paired = runtime->paired_devices();
  return paired.size() == 1 ? std::optional<SeenDevice>(paired.front()) : std::nullopt;
}
void App::_apply_send_button_state() {}
void App::_set_foreground_state(bool active) { _foreground_active = active; }
void App::_preflight_hint_tick() {
  if (_quitting) return;
  QTimer::singleShot(3500, this, &App::_preflight_hint_tick);
}
void App::_update_destination_labels() {}
void App::_unpair_selected() {}
void App::_on_preflight_hint(const ev::PreflightHint&) { _preflight_probe_running = false; }

// --- received files
void App::_refresh_received() {}
void App::_clear_received_history() {}
std::optional<ReceivedItem> App::_selected_received_item() { return std::nullopt; }
void App::_open_selected_received() {}
void App::_open_receive_dir() {}
void App::_on_received_file(const ev::ReceivedFile&) {}

}  // namespace zd
