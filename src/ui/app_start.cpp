// The program's start as a desktop application: the QApplication, its names and translations, the window,
// and the main loop until the window is gone.
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "common/constants.h"
#include "common/system_text.h"
#include "ui/app.h"
#include "ui/app_icon.h"
#include "ui/gui_entry.h"
#include "ui/qt_text.h"
#include "ui/send_panel.h"

namespace zd {

namespace {

// The reason a start failed, for the user. Operating-system failures carry the path and the system's
// own words; they get a German sentence in front.
QString start_failure_text(const std::exception& error) {
  if (dynamic_cast<const std::system_error*>(&error))
    return QStringLiteral("Die Einstellungen konnten nicht angelegt oder gespeichert werden:\n%1")
        .arg(QString::fromStdString(failure_text(error)));
  return QString::fromStdString(failure_text(error));
}

}  // namespace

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
#ifdef _WIN32
  // Without a desktop (a service account, a session that has none) Windows offers no window station to draw in.
  return QStringLiteral(
             "%1: Kein Windows-Desktop erreichbar – bitte nach der Anmeldung in einer Desktop-Sitzung "
             "starten.")
      .arg(qs(APP_NAME));
#else
  const QByteArray x11 = qgetenv("DISPLAY");
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  if (x11.isEmpty() && wayland.isEmpty())
    return QStringLiteral(
               "%1: Keine grafische Anzeige gefunden (DISPLAY und WAYLAND_DISPLAY sind nicht gesetzt) "
               "– bitte in einer Desktop-Sitzung starten.")
        .arg(qs(APP_NAME));
  return QStringLiteral(
             "%1: Die grafische Anzeige „%2“ ist nicht erreichbar – bitte in einer "
             "Desktop-Sitzung starten.")
      .arg(qs(APP_NAME), QString::fromLocal8Bit(x11.isEmpty() ? wayland : x11));
#endif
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
  // The toolkit's own folder on Linux; a Windows machine has none, so there the file is built into the program.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      !translator->load(QStringLiteral("qtbase_de"), QStringLiteral(":/zephyrdrop/translations"))) {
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
#ifdef _WIN32
  // Where Segoe UI is missing (Wine, a system without it), the Windows font database would fall back to a serif
  // face; named sans faces come first. Linux gets its sans substitute from fontconfig.
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                             {QStringLiteral("Tahoma"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  // Boxes and menus take the system's message font, which is Segoe UI on current Windows; elsewhere (Wine) it names
  // a face that may be missing.
  QFont font = QApplication::font();
  font.setFamily(QStringLiteral("Segoe UI"));
  QApplication::setFont(font);
#endif
}

#ifndef _WIN32
namespace {

int quit_signal_pipe[2] = {-1, -1};

void on_quit_signal(int signal_number) {
  const int saved_errno = errno;  // the interrupted code may be about to read it
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(quit_signal_pipe[1], &byte, 1);
  // A second signal ends the program at once, should the clean quit hang.
  ::signal(signal_number, SIG_DFL);
  errno = saved_errno;
}

// The end of a session (logout, shutdown) and Ctrl-C in a terminal ask with SIGTERM, SIGHUP or SIGINT: the
// program then quits as from the tray, so waiting history entries are written and cut uploads keep their
// note. The handler only writes to a pipe; the quit itself runs in the main loop. Caught before the window is
// made, since the service may already answer while it is built: such an early signal waits in the pipe.
void catch_quit_signals() {
  if (::pipe2(quit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal_number, &action, nullptr);
}

void quit_on_signals(App* app) {
  if (quit_signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(quit_signal_pipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app, notifier] {
    char drained[16];
    while (::read(quit_signal_pipe[0], drained, sizeof drained) > 0) {
    }
    notifier->setEnabled(false);
    app->quit_completely();
  });
}

}  // namespace
#endif

int run_desktop_app(int& argc, char** argv, const DesktopStart& start) {
  std::unique_ptr<QApplication> application = make_application(argc, argv);
  prepare_application();
  // The window hides to the tray; only quit_completely ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

#ifndef _WIN32
  catch_quit_signals();
#endif
  std::unique_ptr<App> created = create_app_or_report();
  if (!created) return 1;
  // From here the window owns its own end: quit_completely destroys it, which ends the main loop.
  App* app = created.release();
  QObject::connect(app, &QObject::destroyed, application.get(), &QCoreApplication::quit);
  QPointer<App> guard(app);
#ifndef _WIN32
  quit_on_signals(app);
#endif
  app->show();

  if (!start.share_paths.empty()) {
    const std::vector<std::string> paths = start.share_paths;
    QTimer::singleShot(350, app, [app, paths] { app->send_panel().accept_external_files(paths); });
  } else if (start.background) {
    QTimer::singleShot(250, app, &App::hide_at_background_start);
  }
  const int code = QApplication::exec();
  delete guard.data();  // still there when the loop ended some other way
  return code;
}

}  // namespace zd
