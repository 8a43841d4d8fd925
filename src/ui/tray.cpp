// The tray icon with its menu, hiding and showing the window, the complete quit and the receiving switch.
#include <QAction>
#include <QDialog>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "common/constants.h"
#include "common/system_text.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "ui/app_icon.h"

namespace zd {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const QString kTrayNotice = QStringLiteral("Zephyrdrop läuft im Tray weiter. Vollständig beenden: Tray → Beenden.");
const QString kNoTrayNotice = QStringLiteral(
    "Kein Infobereich für das Tray-Symbol gefunden: Das Fenster wird minimiert statt ausgeblendet. "
    "Vollständig beenden: Datei → Beenden.");

}  // namespace

QImage tray_icon_image() { return app_icon_image(64); }

void App::_create_tray() {
  tray_menu = new QMenu(this);
  tray_menu->setObjectName(QStringLiteral("tray_menu"));
  // Every item only schedules its operation; the work runs on the UI thread's next turn.
  auto add_item = [this](const QString& text, void (App::*operation)()) {
    QAction* action = tray_menu->addAction(text);
    connect(action, &QAction::triggered, this, [this, operation] { QTimer::singleShot(0, this, operation); });
    return action;
  };
  QAction* open = add_item(QStringLiteral("Fenster öffnen"), &App::show_window);
  tray_menu->setDefaultAction(open);
  tray_service_action = add_item(QStringLiteral("Empfang aktiv"), &App::toggle_service);
  tray_service_action->setCheckable(true);
  tray_clipboard_action = add_item(QStringLiteral("Zwischenablage automatisch"), &App::_toggle_clipboard_from_tray);
  tray_clipboard_action->setCheckable(true);
  add_item(QStringLiteral("Zwischenablage jetzt senden"), &App::_send_clipboard_manual);
  add_item(QStringLiteral("Ping"), &App::_send_ping);
  add_item(QStringLiteral("Download-Ordner öffnen"), &App::_open_receive_dir);
  tray_menu->addSeparator();
  add_item(QStringLiteral("Beenden"), &App::quit_completely);
  connect(tray_menu, &QMenu::aboutToShow, this, &App::_rebuild_tray_menu);
  _rebuild_tray_menu();

  tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(tray_icon_image())), this);
  tray->setObjectName(QStringLiteral("tray"));
  tray->setToolTip(qs(APP_NAME));
  tray->setContextMenu(tray_menu);
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
      QTimer::singleShot(0, this, &App::show_window);
  });
  tray->show();
}

void App::_rebuild_tray_menu() {
  if (!tray_service_action) return;
  const Settings settings = config_store->snapshot();
  tray_service_action->setChecked(settings.enabled);
  tray_clipboard_action->setChecked(settings.clipboard_auto);
}

namespace {

void show_on(App& app, QSystemTrayIcon& tray, const NotificationGate::Note& note) {
  const QString title = qs(note.title);
  const QString text = qs(note.text);
  try {
    tray.showMessage(title, text, QSystemTrayIcon::Information);
  } catch (...) {
    // A notification is a courtesy; it is neither retried nor reported.
    return;
  }
  emit app.tray_notification_shown(text, title);
}

}  // namespace

void App::_notify(const QString& text, const QString& title) {
  if (!tray || _quitting) return;
  // Each desktop balloon costs the UI thread; a flood of them would freeze the window and the quit.
  if (auto note = notification_gate.offer(title.toStdString(), text.toStdString(), NotificationGate::Clock::now())) {
    show_on(*this, *tray, *note);
    return;
  }
  if (!notification_timer) {
    notification_timer = new QTimer(this);
    notification_timer->setSingleShot(true);
    connect(notification_timer, &QTimer::timeout, this, &App::_flush_notifications);
  }
  if (!notification_timer->isActive()) _flush_notifications();
}

void App::_flush_notifications() {
  if (!tray || _quitting) return;
  const auto now = NotificationGate::Clock::now();
  for (const NotificationGate::Note& note : notification_gate.due(now)) show_on(*this, *tray, note);
  if (auto next = notification_gate.next_due(); next && notification_timer) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    notification_timer->start(static_cast<int>(std::max<std::int64_t>(0, wait.count())));
  }
}

void App::show_window() {
  if (_quitting) return;
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void App::hide_to_tray() {
  if (_quitting) return;
  if (_minimise_without_tray()) return;
  hide();
  if (tray && !_tray_hint_shown) {
    _tray_hint_shown = true;
    _notify(kTrayNotice, qs(APP_NAME));
  }
}

void App::_hide_at_background_start() {
  if (_quitting) return;
  if (_minimise_without_tray()) return;
  hide();
}

bool App::_minimise_without_tray() {
  // Without a tray area a hidden window could never be brought back: minimise instead, and say so once.
  if (QSystemTrayIcon::isSystemTrayAvailable()) return false;
  showMinimized();
  if (!_no_tray_notice_logged) {
    _no_tray_notice_logged = true;
    _log(kNoTrayNotice);
  }
  return true;
}

void App::quit_completely() {
  if (_quitting) return;
  _quitting = true;
  try {
    runtime->stop();
  } catch (const std::exception& error) {
    // The program ends either way; what did not stop ends with the process.
    _log(QStringLiteral("Dienst konnte nicht sauber beendet werden: %1")
             .arg(QString::fromStdString(failure_text(error))));
  }
  if (tray) tray->hide();
  hide();
  if (_open_boxes > 0) {
    // A box or dialog still runs its own loop inside a call on this window: it is closed, and the window
    // goes once that call has returned (_show_box, _add_files).
    _quit_pending = true;
    for (QDialog* dialog : findChildren<QDialog*>())
      if (dialog->isVisible() && dialog != _pair_dialog) dialog->reject();
    return;
  }
  // Destroying the window ends the main loop (run_desktop_app).
  deleteLater();
}

void App::toggle_service() {
  const bool enabled = config_store->snapshot().enabled;
  _apply_service_switch(!enabled);
  _update_service_state();
  _rebuild_tray_menu();
}

void App::_apply_service_switch(bool enabled) {
  try {
    runtime->set_enabled(enabled);
  } catch (const std::exception& error) {
    // The switch stays as stored; the check marks follow the store right after.
    const QString text = QString::fromStdString(failure_text(error));
    _log(text);
    _show_box(QMessageBox::Critical, text);
  }
}

void App::_set_service_from_menu() {
  const bool stored = config_store->snapshot().enabled;
  const bool wanted = service_enabled_var->get();
  if (wanted != stored) _apply_service_switch(wanted);
  _update_service_state();
  if (tray) _rebuild_tray_menu();
}

void App::_update_service_state() {
  const bool enabled = config_store->snapshot().enabled;
  service_enabled_var->set(enabled);
  service_status_text = enabled ? QStringLiteral("aktiv") : QStringLiteral("pausiert");
}

}  // namespace zd
