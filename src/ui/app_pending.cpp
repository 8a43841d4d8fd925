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

}  // namespace zd
