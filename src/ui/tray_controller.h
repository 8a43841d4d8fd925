#pragma once
// The tray icon with its menu and the tray notifications. The items only ask; the window does the work.
#include <QObject>
#include <QString>

#include <string>

#include "ui/notification_gate.h"
#include "ui/notification_server.h"

class QAction;
class QImage;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace zd {

struct AppContext;

// The tray icon's 64 x 64 picture.
QImage tray_icon_image();

class TrayController : public QObject {
  Q_OBJECT
 public:
  TrayController(AppContext& context, QWidget* window);

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  // "Abbrechen" shows while a send runs.
  void set_running(bool running);
  void hide();
  // Recomputes the check marks from the stored switches (the toolkit's menu "rebuild").
  void rebuild_menu();
  // Shows a notification, at most one per title every few seconds (later ones are summed up into one with a
  // count); failures are ignored. Through the session's notification server where there is one, else as the
  // tray's message. One that tells of a received file (`path`) offers "Öffnen" and "Ordner öffnen" there.
  void notify(const QString& text, const QString& title, const std::string& path = {});

 signals:
  void open_requested();
  void service_toggle_requested();
  void clipboard_toggle_requested();
  void clipboard_send_requested();
  void ping_requested();
  void receive_folder_requested();
  void quit_requested();
  void cancel_requested();
  // A notification was handed to the tray icon.
  void notification_shown(const QString& text, const QString& title);

 private:
  void flush_notifications();
  void show_note(const NotificationGate::Note& note);
  void show_in_tray(const QString& title, const QString& text);
  void on_notification_action(const QString& key, const QString& path);

  AppContext& context_;
  QMenu* menu_ = nullptr;
  QAction* cancel_action_ = nullptr;
  QAction* service_action_ = nullptr;
  QAction* clipboard_action_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  NotificationServer* server_ = nullptr;
  NotificationGate gate_;
  QTimer* notification_timer_ = nullptr;  // single shot, runs when the next held-back notification is due
};

}  // namespace zd
