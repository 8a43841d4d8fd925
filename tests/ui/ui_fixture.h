#pragma once
// A real App on a real QApplication in a temporary HOME, on the real service or on a fake one (fake_service.h),
// plus helpers to answer modal boxes.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "desktop/autostart.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "fake_service.h"
#include "support/test_support.h"
#include "ui/activity_log.h"
#include "ui/app.h"
#include "ui/bound_value.h"
#include "ui/clipboard_sync.h"
#include "ui/device_chooser.h"
#include "ui/file_dialogs.h"
#include "ui/message_boxes.h"
#include "ui/pairing_card.h"
#include "ui/pairing_dialog.h"
#include "ui/received_panel.h"
#include "ui/segmented_progress_bar.h"
#include "ui/send_panel.h"
#include "ui/settings_switches.h"
#include "ui/tables.h"
#include "ui/target_panel.h"
#include "ui/transfer_run.h"
#include "ui/tray_controller.h"

namespace zd::test {

// The window's widget of that objectName; a test fails at once when it is missing.
template <typename Widget = QWidget>
Widget* child(const QObject* window, const char* name) {
  auto* found = window->findChild<Widget*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << "no widget named " << name;
  return found;
}

inline void ensure_qapplication() {
  if (QApplication::instance()) return;
  // The offscreen platform unless the runner chose one (the tray tests run under Xvfb).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "zephyrdrop-test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

// What a modal message box showed before the helper answered it.
struct SeenBox {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next message box that opens (polling, since the box opens inside a later event),
// recording what it showed.
inline std::shared_ptr<SeenBox> answer_next_box() {
  auto seen = std::make_shared<SeenBox>();
  auto* timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    box->done(QMessageBox::Ok);
    timer->stop();
    timer->deleteLater();
  });
  timer->start();
  return seen;
}

class AppFixture : public TempHome {
 protected:
  static void SetUpTestSuite() { ensure_qapplication(); }

  void SetUp() override {
    TempHome::SetUp();
#ifdef _WIN32
    // On Windows the window asks about autostart by itself, shortly after its start, in a box of its own loop
    // that nobody here answers: the test would wait in it for good. The settings say it was asked already;
    // the tests of the question clear that again.
    ConfigStore().update([](Settings& settings) {
      settings.autostart_prompted = true;
      settings.autostart_prompt_generation = AUTOSTART_PROMPT_GENERATION;
    });
#endif
  }

  void TearDown() override {
    MessageBoxes::clear_answers();
    FileDialogs::clear_answers();
    delete app.data();
    QCoreApplication::processEvents();
    TempHome::TearDown();
  }

  App* make_app() {
    app = new App();
    return app.data();
  }

  // The window on a clock the test moves by hand: the service's time and the window's alike.
  App* make_app_on_manual_clock() {
    AppServices services;
    services.events = std::make_shared<EventChannel>();
    services.store = std::make_shared<ConfigStore>();
    services.clock = std::make_shared<ManualClock>();
    services.runtime = Runtime::create(services.store, services.events, services.clock);
    app = new App(std::move(services));
    return app.data();
  }

  // The window on the fake service: no service threads, no sockets; `fake` is what it sees.
  App* make_app_on_fake() {
    AppServices services;
    services.events = std::make_shared<EventChannel>();
    services.store = std::make_shared<ConfigStore>();
    services.clock = std::make_shared<ManualClock>();
    fake = std::make_shared<FakeService>();
    services.link = fake;
    app = new App(std::move(services));
    return app.data();
  }

  QString log() const { return app->log().text(); }

  // A text as it reads on screen: without the marker of its keyboard mnemonic.
  static QString shown(QString text) { return text.remove(QLatin1Char('&')); }

  QMenu* menu(const QString& title) const {
    for (QAction* action : app->menuBar()->actions())
      if (action->menu() && shown(action->text()) == title) return action->menu();
    return nullptr;
  }

  static QAction* action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
      if (shown(a->text()) == text) return a;
    return nullptr;
  }

  // Texts of a menu's entries as shown, separators as "-"; hidden entries are left out, as a user sees none.
  static QStringList entries(QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions())
      if (a->isVisible()) texts << (a->isSeparator() ? QStringLiteral("-") : shown(a->text()));
    return texts;
  }

  QPointer<App> app;
  std::shared_ptr<FakeService> fake;  // set by make_app_on_fake
};

}  // namespace zd::test
