/*
 * Puts an icon with a context menu into the tray and brings notifications to the user. A menu
 * click leaves as a signal; the menu does none of the work itself. A notification enters at
 * notify, passes the gate and goes to the notification server, or to the tray icon if the server
 * does not take it. Notes the gate holds back come out later through a single-shot timer. Once the
 * boxes report quitting, new notes, held-back notes and clicks on notification buttons are
 * dropped.
 */
#include "ui/tray_controller.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/constants.h"
#include "ui/app_context.h"
#include "ui/app_icon.h"
#include "storage/files.h"
#include "ui/message_boxes.h"
#include "ui/open_later.h"
#include "ui/qt_text.h"

namespace zd {

QImage tray_icon_image() { return app_icon_image(64); }

TrayController::TrayController(AppContext& context, QWidget* window) : QObject(window), context_(context) {
  // The window is the parent because QSystemTrayIcon does not take ownership of its context menu.
  menu_ = new QMenu(window);
  menu_->setObjectName(QStringLiteral("tray_menu"));
  // Every item only schedules its request; the work runs on the UI thread's next turn.
  auto add_item = [this](const QString& text, void (TrayController::*request)()) {
    QAction* action = menu_->addAction(text);
    connect(action, &QAction::triggered, this, [this, request] { QTimer::singleShot(0, this, request); });
    return action;
  };
  QAction* open = add_item(QStringLiteral("&Fenster öffnen"), &TrayController::open_requested);
  menu_->setDefaultAction(open);
  service_action_ = add_item(QStringLiteral("&Empfang aktiv"), &TrayController::service_toggle_requested);
  service_action_->setCheckable(true);
  clipboard_action_ =
      add_item(QStringLiteral("Zwischenablage &automatisch"), &TrayController::clipboard_toggle_requested);
  clipboard_action_->setCheckable(true);
  add_item(QStringLiteral("&Zwischenablage jetzt senden"), &TrayController::clipboard_send_requested);
  add_item(QStringLiteral("&Ping"), &TrayController::ping_requested);
  add_item(QStringLiteral("&Download-Ordner öffnen"), &TrayController::receive_folder_requested);
  menu_->addSeparator();
  add_item(QStringLiteral("&Beenden"), &TrayController::quit_requested);
  // Qt flips a checkable item on the click itself, before the request has run, so the marks are
  // read from the settings again whenever the menu opens. The direct call below needs both
  // checkable actions to exist already.
  connect(menu_, &QMenu::aboutToShow, this, &TrayController::rebuild_menu);
  rebuild_menu();
  // Only while a send runs, above the separator.
  cancel_action_ = add_item(QStringLiteral("Abb&rechen"), &TrayController::cancel_requested);
  cancel_action_->setObjectName(QStringLiteral("tray_cancel"));
  cancel_action_->setVisible(false);
  // add_item appended the action behind "Beenden". removeAction only takes it out of the list and
  // does not delete it, so the same action can go back in ahead of the first separator.
  menu_->removeAction(cancel_action_);
  for (QAction* action : menu_->actions())
    if (action->isSeparator()) {
      menu_->insertAction(action, cancel_action_);
      break;
    }

  icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(tray_icon_image())), window);
  icon_->setObjectName(QStringLiteral("tray"));
  icon_->setToolTip(qs(APP_NAME));
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
      QTimer::singleShot(0, this, &TrayController::open_requested);
  });
  icon_->show();

  server_ = new NotificationServer(this);
  connect(server_, &NotificationServer::action_invoked, this, &TrayController::on_notification_action);
}

void TrayController::hide() { icon_->hide(); }

void TrayController::set_running(bool running) { cancel_action_->setVisible(running); }

// setChecked does not emit triggered, so bringing the marks in line sends no toggle request.
void TrayController::rebuild_menu() {
  service_action_->setChecked(context_.settings.service_enabled());
  clipboard_action_->setChecked(context_.settings.clipboard_auto());
}

void TrayController::show_note(const NotificationGate::Note& note) {
  const QString title = qs(note.title);
  const QString text = qs(note.text);
  // The list alternates key and label: a single file gives four entries, a summary with a path
  // two, a note without a path none. The keys come back in on_notification_action.
  QStringList actions;
  if (!note.path.empty()) {
    // A summary tells of several files: which one "Öffnen" would mean is not clear, their folder is.
    if (!note.summary) actions << QStringLiteral("open") << QStringLiteral("Öffnen");
    actions << QStringLiteral("folder") << QStringLiteral("Ordner öffnen");
  }
  // Title and text are captured by value, so the callback does not depend on this call's locals.
  // The tray steps in when show returns false or when the callback gets taken == false.
  const auto done = [this, title, text](bool taken) {
    if (taken)
      emit notification_shown(text, title);
    else
      show_in_tray(title, text);
  };
  if (!server_->show(title, text, actions, qs(note.path), done)) show_in_tray(title, text);
}

void TrayController::show_in_tray(const QString& title, const QString& text) {
  // The server's callback also leads here, without passing the check in notify.
  if (context_.boxes->quitting()) return;
  try {
    icon_->showMessage(title, text, QSystemTrayIcon::Information);
  } catch (...) {
    // A notification is a courtesy; it is neither retried nor reported.
    return;
  }
  emit notification_shown(text, title);
}

// For /data/in/a.pdf the key "open" gives the file itself and "folder" gives /data/in; another key
// is ignored. The failure note carries no path, so it offers no buttons.
void TrayController::on_notification_action(const QString& key, const QString& path) {
  if (context_.boxes->quitting() || path.isEmpty()) return;
  const std::filesystem::path file = path_from_utf8(path.toStdString());
  std::string target;
  if (key == QStringLiteral("open"))
    target = path_to_utf8(file);
  else if (key == QStringLiteral("folder"))
    target = path_to_utf8(file.parent_path());
  else
    return;
  // The window may be hidden behind the tray: the failure comes as a notification too.
  open_later(this, target, [this](const QString& failure) { notify(failure, qs(APP_NAME)); });
}

void TrayController::notify(const QString& text, const QString& title, const std::string& path) {
  if (context_.boxes->quitting()) return;
  // Each desktop balloon costs the UI thread; a flood of them would freeze the window and the quit.
  if (auto note = gate_.offer(title.toStdString(), text.toStdString(), NotificationGate::Clock::now(), path)) {
    show_note(*note);
    return;
  }
  if (!notification_timer_) {
    notification_timer_ = new QTimer(this);
    notification_timer_->setSingleShot(true);
    connect(notification_timer_, &QTimer::timeout, this, &TrayController::flush_notifications);
  }
  // A running timer will call the flush itself. Otherwise the flush runs now, chiefly to arm the
  // timer for the gate's next due time.
  if (!notification_timer_->isActive()) flush_notifications();
}

void TrayController::flush_notifications() {
  if (context_.boxes->quitting()) return;
  const auto now = NotificationGate::Clock::now();
  for (const NotificationGate::Note& note : gate_.due(now)) show_note(note);
  if (auto next = gate_.next_due(); next && notification_timer_) {
    // Rounded up, 1200.3 ms become 1201, so the timer is not set to a moment before the note is
    // due. A due time already past is raised to 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    notification_timer_->start(static_cast<int>(std::max<std::int64_t>(0, wait.count())));
  }
}

}  // namespace zd
