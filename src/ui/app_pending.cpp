// Window features whose full behaviour is still to come. Each block keeps the program running in the
// meantime (timers re-arm, the drop overlay shows); the file that builds a feature replaces its block.
#include <QTimer>

#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"

namespace zd {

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


// --- received files
void App::_refresh_received() {}
void App::_clear_received_history() {}
std::optional<ReceivedItem> App::_selected_received_item() { return std::nullopt; }
void App::_open_selected_received() {}
void App::_open_receive_dir() {}
void App::_on_received_file(const ev::ReceivedFile&) {}

}  // namespace zd
