#include "ui/app.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "desktop/autostart.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app_icon.h"

namespace zd {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The reason a start failed, for the user. Operating-system failures carry the path and the system's
// own words; they get a German sentence in front.
QString start_failure_text(const std::exception& error) {
  if (dynamic_cast<const std::system_error*>(&error))
    return QStringLiteral("Die Einstellungen konnten nicht angelegt oder gespeichert werden:\n%1")
        .arg(QString::fromStdString(failure_text(error)));
  return QString::fromStdString(failure_text(error));
}

// The activity window is a plain widget with a window's frame; assistive technology would take it for a
// pane of the main window without being told.
QAccessibleInterface* activity_window_accessible(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || !widget->isWindow() || widget->objectName() != QStringLiteral("activity_window")) return nullptr;
  return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

QString status_text(const std::string& status) {
  if (status == "pending") return QStringLiteral("Bereit");
  if (status == "sending") return QStringLiteral("Wird übertragen …");
  if (status == "done") return QStringLiteral("Übertragen");
  if (status == "failed") return QStringLiteral("Fehler – erneut versuchen");
  return QString::fromStdString(status);
}

std::unique_ptr<App> create_app_or_report() {
  try {
    return std::make_unique<App>();
  } catch (const std::exception& error) {
    // Nothing has been written yet that could be lost; the user learns why the program does not come up.
    QMessageBox::critical(nullptr, qs(APP_NAME), start_failure_text(error));
    return nullptr;
  }
}

namespace {

// The toolkit ends a start without a display with its own multi-line report and an abort. While the
// QApplication is being made, its messages are held back: a fatal one becomes one German line and exit code 1,
// the others are passed on once the start has worked.
struct HeldMessage {
  QtMsgType type;
  QByteArray file, function, category;
  int line;
  QString text;
};
QtMessageHandler g_previous_handler = nullptr;
std::vector<HeldMessage>* g_held_messages = nullptr;

QString no_display_text() {
  const QByteArray x11 = qgetenv("DISPLAY");
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  if (x11.isEmpty() && wayland.isEmpty())
    return QStringLiteral("%1: Keine grafische Anzeige gefunden (DISPLAY und WAYLAND_DISPLAY sind nicht gesetzt) "
                          "– bitte in einer Desktop-Sitzung starten.")
        .arg(qs(APP_NAME));
  return QStringLiteral("%1: Die grafische Anzeige „%2“ ist nicht erreichbar – bitte in einer "
                        "Desktop-Sitzung starten.")
      .arg(qs(APP_NAME), QString::fromLocal8Bit(x11.isEmpty() ? wayland : x11));
}

void hold_start_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const QByteArray line = no_display_text().toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
    std::_Exit(1);  // the toolkit is half made; nothing to clean up that the system does not release
  }
  g_held_messages->push_back({type, context.file, context.function, context.category, context.line, text});
}

class HoldStartMessages {
 public:
  HoldStartMessages() {
    g_held_messages = &held_;
    g_previous_handler = qInstallMessageHandler(hold_start_message);
  }
  ~HoldStartMessages() {
    qInstallMessageHandler(g_previous_handler);
    for (const HeldMessage& message : held_) {
      const QMessageLogContext context(message.file.isNull() ? nullptr : message.file.constData(), message.line,
                                       message.function.isNull() ? nullptr : message.function.constData(),
                                       message.category.isNull() ? nullptr : message.category.constData());
      qt_message_output(message.type, context, message.text);
    }
    g_held_messages = nullptr;
  }
  HoldStartMessages(const HoldStartMessages&) = delete;
  HoldStartMessages& operator=(const HoldStartMessages&) = delete;

 private:
  std::vector<HeldMessage> held_;
};

std::unique_ptr<QApplication> make_application(int& argc, char** argv) {
  HoldStartMessages hold;
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace

bool load_toolkit_translations() {
  // Always German, whatever the system's language: every other text of the program is German too.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

void prepare_application() {
  QApplication::setApplicationName(qs(APP_NAME));  // also the X11 window class (StartupWMClass)
  QApplication::setApplicationVersion(qs(APP_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral(ZD_APP_ID));  // the Wayland app id
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(app_icon_image(size)));
  QApplication::setWindowIcon(icon);
  // Without the files the toolkit's texts stay English; the program itself works as before.
  load_toolkit_translations();
}

int run_desktop_app(int& argc, char** argv, const DesktopStart& start) {
  std::unique_ptr<QApplication> application = make_application(argc, argv);
  prepare_application();
  // The window hides to the tray; only quit_completely ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  std::unique_ptr<App> created = create_app_or_report();
  if (!created) return 1;
  // From here the window owns its own end: quit_completely destroys it, which ends the main loop.
  App* app = created.release();
  QObject::connect(app, &QObject::destroyed, application.get(), &QCoreApplication::quit);
  QPointer<App> guard(app);
  app->show();

  if (!start.share_paths.empty()) {
    const std::vector<std::string> paths = start.share_paths;
    QTimer::singleShot(350, app, [app, paths] { app->_accept_external_files(paths); });
  } else if (start.background) {
    QTimer::singleShot(250, app, &App::_hide_at_background_start);
  }
  const int code = QApplication::exec();
  delete guard.data();  // still there when the loop ended some other way
  return code;
}

App::App() {
  static const bool accessible_factory = [] {
    QAccessible::installFactory(activity_window_accessible);
    return true;
  }();
  (void)accessible_factory;

  // 1. The main window.
  setWindowTitle(qs(APP_NAME) + QStringLiteral(" ") + qs(APP_VERSION));
  resize(1040, 800);
  setMinimumSize(900, 700);

  // 2.-4. The channel first: the Runtime posts its first pair code while it is created.
  events = std::make_shared<EventChannel>();
  config_store = std::make_shared<ConfigStore>();
  runtime = Runtime::create(config_store, events);

  // 5. Window state; the received list is the window's own copy from here on.
  received_items = config_store->snapshot().received_files;

  // 6. Bound texts.
  _pair_dialog_var = new TextVar({}, this);
  device_var = new TextVar({}, this);
  code_var = new TextVar({}, this);
  manual_ip_var = new TextVar({}, this);
  own_code_var = new TextVar(QString::fromStdString(runtime->pair_codes().current().code), this);
  own_code_note_var = new TextVar({}, this);

  // 7. Autostart: the system's entry and the stored switch agree before the menu shows it.
  const bool autostart = _reconcile_autostart(config_store->snapshot().autostart);
  config_store->update([autostart](Settings& settings) { settings.autostart = autostart; },
                       ConfigStore::OnSaveFailure::keep_for_this_run);
  autostart_var = new SwitchVar(autostart, this);

  // 8. The other two switches.
  {
    const Settings settings = config_store->snapshot();
    clipboard_auto_var = new SwitchVar(settings.clipboard_auto, this);
    service_enabled_var = new SwitchVar(settings.enabled, this);
  }

  // 9. Status texts.
  current_var = new TextVar({}, this);
  queue_summary_var = new TextVar(QStringLiteral("Keine Dateien in der Liste."), this);
  pairing_gate_hint_var = new TextVar(QStringLiteral("Suche nach Geräten im WLAN …"), this);

  // 10. Look and widgets.
  _configure_style();
  _build();

  // 11. Closing hides (closeEvent).
  // 12. The service threads, now that every widget exists.
  runtime->start();

  // 13. The tray icon.
  _create_tray();

  // 14. Timers.
  QTimer::singleShot(100, this, &App::_drain_events);
  QTimer::singleShot(500, this, &App::_refresh_devices);
  QTimer::singleShot(700, this, &App::_poll_clipboard);

  // 15. The first picture of the window.
  _update_service_state();
  _refresh_queue();
  _refresh_received();

  // 16. Focus in this window or any of its widgets counts as foreground; focus in a dialog does not.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old_widget, QWidget* new_widget) {
    const bool now_inside = new_widget && new_widget->window() == this;
    const bool was_inside = old_widget && old_widget->window() == this;
    if (now_inside)
      _set_foreground_state(true);
    else if (was_inside)
      _set_foreground_state(false);
  });

  // 17.-18.
  QTimer::singleShot(1400, this, &App::_preflight_hint_tick);
#ifdef _WIN32
  QTimer::singleShot(900, this, &App::_maybe_prompt_autostart);
#endif

  // 19.
  _log(QString::fromStdString(platform_label(PLATFORM)) + QStringLiteral("-Hintergrunddienst gestartet."));
}

App::~App() {
  // QWidget's destructor still moves the focus; by then this is no longer an App.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // An open modal dialog goes while the window is still whole: torn down among the children, Qt 6.4 frees its
  // guard twice and corrupts the heap.
  if (_pair_dialog) delete _pair_dialog.data();
  if (!_quitting && runtime) {
    _quitting = true;
    try {
      runtime->stop();
    } catch (...) {
      // Going away anyway; a failing stop must not turn into a crash at exit.
    }
  }
}

bool App::_reconcile_autostart(bool stored) {
  try {
    return repair_autostart_if_needed(stored);
  } catch (const std::exception&) {
    // At start a failed repair is silent: the system's actual entry is the state.
    return get_autostart_state();
  }
}

namespace {

// One reaction per kind; std::visit makes a forgotten kind a compile error.
struct Reactions {
  App& app;
  void operator()(const ev::Log& e) const { app._log(QString::fromStdString(e.text)); }
  void operator()(const ev::Current& e) const { app.current_var->set(QString::fromStdString(e.text)); }
  void operator()(const ev::Error& e) const {
    if (!app.sending && app.send_button) app.send_button->setEnabled(true);
    const QString text = QString::fromStdString(e.text);
    app._log(text);
    app._show_box(QMessageBox::Critical, text);
  }
  void operator()(const ev::ExternalQuit&) const { app.quit_completely(); }
  void operator()(const ev::ServiceState&) const { app._update_service_state(); }
  void operator()(const ev::PairCode& e) const { app._on_pair_code(e); }
  void operator()(const ev::PairCodeLocked& e) const { app._on_pair_code_locked(e); }
  void operator()(const ev::IncomingFailed& e) const { app._on_incoming_failed(e); }
  void operator()(const ev::PairDone& e) const { app._on_pair_done(e); }
  void operator()(const ev::PairProbeDone& e) const { app._on_pair_probe_done(e); }
  void operator()(const ev::PreflightHint& e) const { app._on_preflight_hint(e); }
  void operator()(const ev::ExternalFiles& e) const { app._accept_external_files(e.paths); }
  void operator()(const ev::PreflightOk& e) const { app._begin_transfer_after_preflight(e.device, e.item_ids); }
  void operator()(const ev::PreflightFailed& e) const { app._on_preflight_failed(e); }
  void operator()(const ev::QueueStatus& e) const { app._on_queue_status(e); }
  void operator()(const ev::TransferProgress& e) const { app._on_transfer_progress(e); }
  void operator()(const ev::SendFinished& e) const { app._on_send_finished(e); }
  void operator()(const ev::IncomingStart& e) const { app._on_incoming_start(e); }
  void operator()(const ev::IncomingProgress& e) const { app._on_incoming_progress(e); }
  void operator()(const ev::ClipboardReceived& e) const { app._apply_remote_clipboard(e.sender, e.text, e.manual); }
  void operator()(const ev::PingReceived& e) const { app._on_ping_received(e); }
  void operator()(const ev::PingSent& e) const { app._on_ping_sent(e); }
  void operator()(const ev::ReceivedFile& e) const { app._on_received_file(e); }
};

}  // namespace

bool App::_pump_one(const Event& event) {
  const bool quit = std::holds_alternative<ev::ExternalQuit>(event);
  try {
    std::visit(Reactions{*this}, event);
  } catch (const std::exception& error) {
    // One failing reaction must not stop event handling for the rest of the run.
    _log(QStringLiteral("Ereignis „%1“ konnte nicht verarbeitet werden: %2")
             .arg(qs(kind_of(event)), QString::fromStdString(failure_text(error))));
  } catch (...) {
    _log(QStringLiteral("Ereignis „%1“ konnte nicht verarbeitet werden.").arg(qs(kind_of(event))));
  }
  return !quit;
}

void App::_drain_events() {
  // Events are handled in order, but a run stops after a batch: during a flood the window still draws,
  // answers the user and gets to a quit request; the rest follows right after.
  for (int handled = 0; handled < kPumpBatch; ++handled) {
    std::optional<Event> event = events->try_take();
    if (!event) break;
    if (!_pump_one(*event)) return;
  }
  if (_quitting) return;
  QTimer::singleShot(events->size() > 0 ? 0 : 100, this, &App::_drain_events);
}

QMessageBox::StandardButton App::_show_box(QMessageBox::Icon icon, const QString& text, QWidget* parent,
                                           QMessageBox::StandardButtons buttons) {
  if (_quitting) return QMessageBox::NoButton;
  QPointer<QMessageBox> box = new QMessageBox(icon, qs(APP_NAME), text, buttons, parent ? parent : this);
  box->setObjectName(QStringLiteral("message_box"));
  // Application-modal would also block the tray icon and its menu, which must keep working.
  box->setWindowModality(Qt::WindowModal);
  ++_open_boxes;
  const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
  --_open_boxes;
  delete box.data();
  // A quit during the box waited until no nested loop runs on the window any more.
  if (_quit_pending && _open_boxes == 0) deleteLater();
  return answer;
}

void App::_log(const QString& text) {
  const QString line = QStringLiteral("[%1] %2\n").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), text);
  QTextCursor cursor(log_text->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void App::_open_activity_window() {
  auto* window = new QWidget(this, Qt::Window);
  window->setObjectName(QStringLiteral("activity_window"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Zephyrdrop · Aktivität"));
  window->setAccessibleName(window->windowTitle());
  window->setMinimumSize(560, 260);
  window->resize(720, 360);

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);

  auto* text = new QPlainTextEdit(window);
  text->setObjectName(QStringLiteral("activity_text"));
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setWordWrapMode(QTextOption::WordWrap);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QString content = log_text->toPlainText();
  text->setPlainText(content.trimmed().isEmpty() ? QStringLiteral("Noch keine Aktivität.") : content);
  text->setReadOnly(true);
  text->setAccessibleName(QStringLiteral("Aktivitätsprotokoll"));
  layout->addWidget(text, 1);

  auto* close = new QPushButton(QStringLiteral("Schließen"), window);
  close->setObjectName(QStringLiteral("activity_close_button"));
  connect(close, &QPushButton::clicked, window, &QWidget::close);
  layout->addWidget(close, 0, Qt::AlignRight);

  window->show();
}

void App::closeEvent(QCloseEvent* event) {
  if (_quitting) {
    event->accept();
    return;
  }
  // Closing never ends the program; the service keeps running behind the tray icon.
  event->ignore();
  hide_to_tray();
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      const Qt::DropAction action = _on_drop_enter(drag);
      if (action == Qt::IgnoreAction) {
        drag->ignore();
      } else {
        drag->setDropAction(action);
        drag->accept();
      }
      return true;
    }
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->mimeData()->hasUrls()) drag->acceptProposedAction();
      return true;
    }
    case QEvent::DragLeave:
      _on_drop_leave(static_cast<QDragLeaveEvent*>(event));
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const Qt::DropAction action = _on_drop(drop);
      if (action == Qt::IgnoreAction) {
        drop->ignore();
      } else {
        drop->setDropAction(action);
        drop->accept();
      }
      return true;
    }
    case QEvent::MouseButtonPress:
      if (watched == drop_overlay && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        _add_files();
        return true;
      }
      break;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace zd
