#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QSystemTrayIcon>
#include <QTimer>
#include <exception>
#include <variant>

#include "common/clock.h"
#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/activity_log.h"
#include "ui/bound_value.h"
#include "ui/clipboard_sync.h"
#include "ui/file_dialogs.h"
#include "ui/message_boxes.h"
#include "ui/pairing_card.h"
#include "ui/pairing_dialog.h"
#include "ui/qt_text.h"
#include "ui/received_panel.h"
#include "ui/send_panel.h"
#include "ui/settings_switches.h"
#include "ui/target_panel.h"
#include "ui/transfer_run.h"
#include "ui/tray_controller.h"
#include "ui/window_memory.h"

namespace zd {

namespace {

AppServices with_link(AppServices services) {
  if (!services.link) services.link = std::make_shared<RuntimeLink>(services.runtime, services.clock);
  return services;
}

const QString TRAY_NOTICE = QStringLiteral("Zephyrdrop läuft im Tray weiter. Vollständig beenden: Tray → Beenden.");
const QString NO_TRAY_NOTICE = QStringLiteral(
    "Kein Infobereich für das Tray-Symbol gefunden: Das Fenster wird minimiert statt ausgeblendet. "
    "Vollständig beenden: Datei → Beenden.");

template <typename... Reactions>
struct Overloaded : Reactions... {
  using Reactions::operator()...;
};
template <typename... Reactions>
Overloaded(Reactions...) -> Overloaded<Reactions...>;

}  // namespace

AppServices AppServices::create() {
  AppServices services;
  services.events = std::make_shared<EventChannel>();
  services.store = std::make_shared<ConfigStore>();
  services.clock = system_clock();
  services.runtime = Runtime::create(services.store, services.events, services.clock);
  services.link = std::make_shared<RuntimeLink>(services.runtime, services.clock);
  return services;
}

App::App() : App(AppServices::create()) {}

App::App(AppServices services)
    : services_(with_link(std::move(services))),
      worker_(std::make_unique<BackgroundWorker>()),
      boxes_(std::make_unique<MessageBoxes>(this, [this] { deleteLater(); })),
      files_(std::make_unique<FileDialogs>(this, *boxes_)),
      context_{.events = services_.events,
               .settings = UiSettings(services_.store),
               .service = services_.link,
               .worker = worker_.get(),
               .window = this,
               .boxes = boxes_.get(),
               .files = files_.get()} {
  setWindowTitle(qs(APP_NAME) + QStringLiteral(" ") + qs(APP_VERSION));
  resize(1040, 800);
  setMinimumSize(900, 700);

  context_.status = new TextVar({}, this);
  log_ = new ActivityLog(this);
  context_.log = log_;
  memory_ = new WindowMemory(this, log_);
  memory_->restore();
  // Before any widget: the start at login is set right (and saved) before the menu shows it.
  autostart_ = new AutostartSwitch(context_, this);
  service_switch_ = new ServiceSwitch(context_, this);
  own_code_ = new OwnCode(context_, this);
  build();

  // The service threads, now that every widget exists.
  services_.link->start();
  tray_ = new TrayController(context_, this);
  connect(tray_, &TrayController::notification_shown, this, &App::tray_notification_shown);
  connect(tray_, &TrayController::open_requested, this, &App::show_window);
  connect(tray_, &TrayController::service_toggle_requested, service_switch_, &ServiceSwitch::toggle);
  connect(tray_, &TrayController::clipboard_toggle_requested, clipboard_, &ClipboardSync::toggle_from_tray);
  connect(tray_, &TrayController::clipboard_send_requested, clipboard_, &ClipboardSync::send_manual);
  connect(tray_, &TrayController::ping_requested, target_, &TargetPanel::send_ping);
  connect(tray_, &TrayController::receive_folder_requested, received_, &ReceivedPanel::open_receive_dir);
  connect(tray_, &TrayController::quit_requested, this, &App::quit_completely);
  connect(tray_, &TrayController::cancel_requested, transfer_, &TransferRun::cancel_send);
  connect(send_, &SendPanel::running_changed, tray_, &TrayController::set_running);
  connect(service_switch_, &ServiceSwitch::changed, tray_, &TrayController::rebuild_menu);
  connect(clipboard_, &ClipboardSync::auto_changed, tray_, &TrayController::rebuild_menu);

  // The pump runs when an event comes, as a queued call on the UI thread; an idle window does not wake for it.
  services_.events->set_waker([this] { QMetaObject::invokeMethod(this, &App::drain_events, Qt::QueuedConnection); });
  QTimer::singleShot(500, target_, &TargetPanel::refresh_devices);
  QTimer::singleShot(700, clipboard_, &ClipboardSync::poll);

  service_switch_->update_state();
  send_->refresh_queue();
  received_->refresh();

  // Focus in this window or any of its widgets counts as foreground; focus in a dialog does not.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old_widget, QWidget* new_widget) {
    const bool now_inside = new_widget && new_widget->window() == this;
    const bool was_inside = old_widget && old_widget->window() == this;
    if (now_inside)
      target_->set_foreground(true);
    else if (was_inside)
      target_->set_foreground(false);
  });

  QTimer::singleShot(1400, target_, &TargetPanel::preflight_hint_tick);
#ifdef _WIN32
  QTimer::singleShot(900, autostart_, &AutostartSwitch::maybe_prompt);
#endif

  log_->add(qs(platform_label(PLATFORM)) + QStringLiteral("-Hintergrunddienst gestartet."));
}

App::~App() {
  // From here no service thread may call into the window; a call under way is waited for.
  services_.events->set_waker({});
  // QWidget's destructor still moves the focus; by then this is no longer an App.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // An open modal dialog goes while the window is still whole: torn down among the children, Qt 6.4 frees its
  // guard twice and corrupts the heap.
  if (pairing_ && pairing_->dialog()) delete pairing_->dialog();
  // No background task outlives the window: a running send is cut first, as it could last for long (pings and
  // clipboard sends end by their own time-outs); work not yet started is dropped.
  if (transfer_) transfer_->cancel_at_quit();
  worker_->stop();
  if (!boxes_->quitting()) {
    boxes_->begin_quit();
    try {
      services_.link->stop();
    } catch (...) {
      // Going away anyway; a failing stop must not turn into a crash at exit.
    }
  }
  // The widgets go while the features they call still stand. The send card goes with them: from here on no event
  // (the central widget's own removal is one) may reach it.
  send_ = nullptr;
  delete centralWidget();
}

bool App::pump_one(const Event& event) {
  const bool quit = std::holds_alternative<ev::ExternalQuit>(event);
  // One reaction per kind; a forgotten kind does not compile.
  const auto reactions = Overloaded{
      [this](const ev::Log& e) { log_->add(qs(e.text)); },
      [this](const ev::Current& e) { context_.status->set(qs(e.text)); },
      [this](const ev::Error& e) {
        send_->on_error();
        const QString text = qs(e.text);
        log_->add(text);
        boxes_->show(QMessageBox::Critical, text);
      },
      [this](const ev::ExternalQuit&) { quit_completely(); },
      [this](const ev::ServiceState&) { service_switch_->update_state(); },
      [this](const ev::PairCode& e) { own_code_->on_pair_code(e); },
      [this](const ev::PairCodeLocked& e) { own_code_->on_pair_code_locked(e); },
      [this](const ev::PairDone& e) { pairing_->on_pair_done(e); },
      [this](const ev::PeerPaired& e) {
        tray_->notify(QStringLiteral("%1 ist jetzt mit diesem Gerät gekoppelt.").arg(qs(e.name)),
                      QStringLiteral("Zephyrdrop Kopplung"));
      },
      [this](const ev::PairProbeDone& e) { pairing_->on_pair_probe_done(e); },
      [this](const ev::PreflightHint& e) { target_->on_preflight_hint(e); },
      [this](const ev::ExternalFiles& e) { send_->accept_external_files(e.paths); },
      [this](const ev::ExternalShow&) { show_window(); },
      [this](const ev::PreflightOk& e) { transfer_->on_preflight_ok(e); },
      [this](const ev::PreflightFailed& e) { transfer_->on_preflight_failed(e); },
      [this](const ev::QueueStatus& e) { transfer_->on_queue_status(e); },
      [this](const ev::TransferProgress& e) { transfer_->on_transfer_progress(e); },
      [this](const ev::SendFinished& e) { transfer_->on_send_finished(e); },
      [this](const ev::IncomingStart& e) { transfer_->on_incoming_start(e); },
      [this](const ev::IncomingProgress& e) { transfer_->on_incoming_progress(e); },
      [this](const ev::IncomingFailed& e) { transfer_->on_incoming_failed(e); },
      [this](const ev::ClipboardReceived& e) { clipboard_->apply_remote(e.sender, e.text); },
      [this](const ev::PingReceived& e) { on_ping_received(e); },
      [this](const ev::PingSent& e) { target_->on_ping_sent(e); },
      [this](const ev::ReceivedFile& e) {
        transfer_->on_received_file();
        received_->add(e.item);
        on_file_received(e.item);
      },
  };
  try {
    std::visit(reactions, event);
  } catch (const std::exception& error) {
    // One failing reaction must not stop event handling for the rest of the run.
    log_->add(QStringLiteral("Ereignis „%1“ konnte nicht verarbeitet werden: %2")
                  .arg(qs(kind_of(event)), qs(failure_text(error))));
  } catch (...) {
    log_->add(QStringLiteral("Ereignis „%1“ konnte nicht verarbeitet werden.").arg(qs(kind_of(event))));
  }
  return !quit;
}

void App::drain_events() {
  // A box opened by a reaction runs a loop of its own, in which the next wake-up arrives: the events then wait
  // for the run that opened it, so that they still come in order.
  if (draining_ || boxes_->quitting()) return;
  struct Draining {
    bool& flag;
    explicit Draining(bool& f) : flag(f) { flag = true; }
    ~Draining() { flag = false; }
  } draining{draining_};
  // Events are handled in order, but a run stops after a batch: during a flood the window still draws,
  // answers the user and gets to a quit request; the rest follows right after.
  for (int handled = 0; handled < PUMP_BATCH; ++handled) {
    std::optional<Event> event = services_.events->try_take();
    if (!event) return;  // the next post wakes the pump again
    if (!pump_one(*event)) return;
  }
  if (boxes_->quitting() || services_.events->size() == 0) return;
  QMetaObject::invokeMethod(this, &App::drain_events, Qt::QueuedConnection);
}

void App::on_ping_received(const ev::PingReceived& event) {
  const QString peer = qs(event.sender);
  const QString message = qs(event.message);
  log_->add(QStringLiteral("Ping von %1: %2").arg(peer, message));
  tray_->notify(QStringLiteral("%1 · von %2").arg(message, peer), QStringLiteral("Zephyrdrop Ping"));
}

void App::on_file_received(const ReceivedItem& item) {
  const QString name = qs(path_to_utf8(path_from_utf8(item.path).filename()));
  tray_->notify(QStringLiteral("%1 von %2 empfangen").arg(name, qs(item.peer)), QStringLiteral("Zephyrdrop Empfang"),
                item.path);
}

void App::show_window() {
  if (boxes_->quitting()) return;
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void App::hide_to_tray() {
  if (boxes_->quitting()) return;
  memory_->save();
  if (minimise_without_tray()) return;
  hide();
  if (!tray_hint_shown_) {
    tray_hint_shown_ = true;
    tray_->notify(TRAY_NOTICE, qs(APP_NAME));
  }
}

void App::hide_at_background_start() {
  if (boxes_->quitting()) return;
  if (minimise_without_tray()) return;
  hide();
}

bool App::minimise_without_tray() {
  // Without a tray area a hidden window could never be brought back: minimise instead, and say so once.
  if (QSystemTrayIcon::isSystemTrayAvailable()) return false;
  showMinimized();
  if (!no_tray_notice_logged_) {
    no_tray_notice_logged_ = true;
    log_->add(NO_TRAY_NOTICE);
  }
  return true;
}

void App::quit_completely() {
  if (boxes_->quitting()) return;
  const bool box_open = boxes_->begin_quit();
  try {
    services_.link->stop();
  } catch (const std::exception& error) {
    // The program ends either way; what did not stop ends with the process.
    log_->add(QStringLiteral("Dienst konnte nicht sauber beendet werden: %1").arg(qs(failure_text(error))));
  }
  memory_->save();
  tray_->hide();
  hide();
  if (box_open) {
    // A box or dialog still runs its own loop inside a call on this window: it is closed, and the window
    // goes once that call has returned. Hiding is what ends the box's loop: on Windows reject() alone can leave
    // the box open.
    for (QDialog* dialog : findChildren<QDialog*>()) {
      if (!dialog->isVisible() || dialog == pairing_->dialog()) continue;
      dialog->reject();
      dialog->hide();
    }
    return;
  }
  // Destroying the window ends the main loop (run_desktop_app).
  deleteLater();
}

SendPanel& App::send_panel() const { return *send_; }

bool App::event(QEvent* event) {
  if (send_ && send_->take_drag_event(event)) return true;
  return QMainWindow::event(event);
}

void App::closeEvent(QCloseEvent* event) {
  if (boxes_->quitting()) {
    event->accept();
    return;
  }
  // Closing never ends the program; the service keeps running behind the tray icon.
  event->ignore();
  hide_to_tray();
}

}  // namespace zd
