// Window features whose full behaviour is still to come. Each block keeps the program running in the
// meantime (timers re-arm, the drop overlay shows); the file that builds a feature replaces its block.
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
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
std::optional<SeenDevice> App::_selected_paired_device() { return std::nullopt; }
void App::_apply_send_button_state() {}
void App::_set_foreground_state(bool active) { _foreground_active = active; }
void App::_preflight_hint_tick() {
  if (_quitting) return;
  QTimer::singleShot(3500, this, &App::_preflight_hint_tick);
}
void App::_update_destination_labels() {}
void App::_unpair_selected() {}
void App::_on_preflight_hint(const ev::PreflightHint&) { _preflight_probe_running = false; }

// --- send list and drag-and-drop
void App::_accept_external_files(const std::vector<std::string>& raw_paths) {
  std::vector<std::string> paths;
  for (const std::string& path : raw_paths)
    if (!path.empty()) paths.push_back(path);
  if (paths.empty()) return;
  show_window();
  _deferred_external_paths.insert(_deferred_external_paths.end(), paths.begin(), paths.end());
  _log(QStringLiteral("%1 Datei(en) übergeben.").arg(paths.size()));
}
App::AddCounts App::_add_paths(const std::vector<std::string>&) { return {}; }
void App::_add_files() {}
void App::_show_drop_overlay(const QString& text) {
  drop_overlay->setText(text);
  drop_overlay->show();
  drop_overlay->raise();
}
void App::_update_drop_overlay() {
  if (items.empty())
    _show_drop_overlay(QStringLiteral("Dateien hier ablegen\noder klicken, um auszuwählen"));
  else
    drop_overlay->hide();
}
void App::_set_drop_visual_active() {}
void App::_clear_drop_visual() {}
void App::_cancel_drop_leave_job() {}
void App::_finish_drop_leave() {}
Qt::DropAction App::_on_drop_enter(QDragEnterEvent* event) {
  return event->mimeData()->hasUrls() ? event->proposedAction() : Qt::IgnoreAction;
}
Qt::DropAction App::_on_drop_leave(QDragLeaveEvent*) { return Qt::IgnoreAction; }
Qt::DropAction App::_on_drop(QDropEvent* event) {
  return event->mimeData()->hasUrls() ? event->proposedAction() : Qt::IgnoreAction;
}
void App::_remove_files() {}
void App::_clear_files() {}
void App::_refresh_queue() { _update_drop_overlay(); }

// --- transfer run
void App::_start_send() {}
void App::_begin_transfer_after_preflight(const SeenDevice&, const std::vector<std::string>&) {}
void App::_on_preflight_failed(const ev::PreflightFailed&) {}
void App::_on_queue_status(const ev::QueueStatus&) {}
void App::_on_transfer_progress(const ev::TransferProgress&) {}
void App::_on_send_finished(const ev::SendFinished&) {}
void App::_on_incoming_start(const ev::IncomingStart&) {}
void App::_on_incoming_progress(const ev::IncomingProgress&) {}

// --- received files
void App::_refresh_received() {}
void App::_clear_received_history() {}
std::optional<ReceivedItem> App::_selected_received_item() { return std::nullopt; }
void App::_open_selected_received() {}
void App::_open_receive_dir() {}
void App::_on_received_file(const ev::ReceivedFile&) {}

}  // namespace zd
