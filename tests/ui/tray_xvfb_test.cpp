// The tray icon on a real X server with a real tray host: hiding to the tray and its once-per-run notice.
#include <QDialog>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <atomic>
#include <thread>

#include "desktop/running_instance.h"
#include "service/runtime.h"

#include "ui_fixture.h"

namespace zd::test {
namespace {

class TrayHost : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // trayer may still be starting up.
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "no tray host on this display";
  }
};

TEST_F(TrayHost, ClosingHidesAndTheNoticeComesOncePerRun) {
  App* window = make_app();
  QSignalSpy notices(window, &App::tray_notification_shown);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_TRUE(window->tray().icon()->isVisible());

  window->close();
  EXPECT_TRUE(window->isHidden());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(),
            QStringLiteral("Zephyrdrop läuft im Tray weiter. Vollständig beenden: Tray → Beenden."));
  EXPECT_EQ(notices.at(0).at(1).toString(), QStringLiteral("Zephyrdrop"));

  // "Fenster öffnen" only schedules the showing.
  action(child<QMenu>(window, "tray_menu"), QStringLiteral("Fenster öffnen"))->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 3000));
  action(menu("Datei"), QStringLiteral("Fenster ins Tray ausblenden"))->trigger();
  EXPECT_TRUE(window->isHidden());
  EXPECT_EQ(notices.count(), 1);
  EXPECT_FALSE(log().contains(QStringLiteral("Kein Infobereich")));
}

TEST_F(TrayHost, BackgroundStartHidesWithoutTheNoticeAndTheFirstCloseGivesIt) {
  App* window = make_app();
  QSignalSpy notices(window, &App::tray_notification_shown);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->hide_at_background_start();
  EXPECT_TRUE(window->isHidden());
  EXPECT_EQ(notices.count(), 0);
  window->show_window();
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_EQ(notices.count(), 1);
}

// Every notification is a desktop balloon here, which costs the UI thread: a flood of pings must neither
// freeze the window nor keep --quit-running from ending the program.
TEST_F(TrayHost, AFloodOfPingsIsSummedUpAndQuittingStillWorks) {
  App* window = make_app();
  QSignalSpy notices(window, &App::tray_notification_shown);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->services().runtime->http_port() != 0; }, 5000));
  const int pings = 3000;
  for (int i = 0; i < pings; ++i)
    window->services().events->post(ev::PingReceived{"Laptop", "Ping " + std::to_string(i)});

  std::atomic<int> quit_result{-1};
  std::thread quitter(
      [&] { quit_result = request_running_quit(2.0, window->services().runtime->http_port()) ? 1 : 0; });
  const bool answered = QTest::qWaitFor([&] { return quit_result.load() != -1; }, 15000);
  quitter.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(quit_result.load(), 1) << "the running instance did not go away";
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  // One notification for the first ping; the rest would have come as one summary a few seconds later.
  EXPECT_LE(notices.count(), 2);
  ASSERT_GE(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Ping 0 · von Laptop"));
}

// Real pointer clicks through the X server, as a person makes them: Qt's own test events would skip the
// check that a modal window blocks the target.
class TrayClicks : public TrayHost {
 protected:
  void SetUp() override {
    TrayHost::SetUp();
    xdotool_ = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool_.isEmpty()) GTEST_SKIP() << "xdotool is missing";
  }
  void click_at(const QPoint& global, int button) {
    QProcess::execute(xdotool_, {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                                 QStringLiteral("click"), QString::number(button)});
  }
  // The tray icon's own window inside the tray host.
  static QWidget* tray_icon_widget() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible()) return widget;
    return nullptr;
  }
  // Opens the tray menu with a right click on the icon; false when it does not open. The tray host may still be
  // placing a newly shown icon when the first click comes, so a click that finds no icon is made again.
  bool open_tray_menu(App* window) {
    QWidget* icon = nullptr;
    if (!QTest::qWaitFor([&] { return (icon = tray_icon_widget()) != nullptr; }, 5000)) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      click_at(icon->mapToGlobal(icon->rect().center()), 3);
      if (QTest::qWaitFor([&] { return child<QMenu>(window, "tray_menu")->isVisible(); }, 1000)) return true;
    }
    return false;
  }
  void choose(App* window, const QString& text) {
    QAction* item = action(child<QMenu>(window, "tray_menu"), text);
    ASSERT_NE(item, nullptr) << text.toStdString();
    click_at(child<QMenu>(window, "tray_menu")
                 ->mapToGlobal(child<QMenu>(window, "tray_menu")->actionGeometry(item).center()),
             1);
  }
  QString xdotool_;
};

// The pairing dialog holds the main window only: the tray menu opens and its items work.
TEST_F(TrayClicks, TheTrayWorksWhileThePairingDialogIsOpen) {
  App* window = make_app();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->pairing().open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window->pairing().dialog()));

  ASSERT_TRUE(open_tray_menu(window)) << "the tray menu does not open while the dialog is open";
  const bool enabled_before = window->service_switch().value()->get();
  choose(window, QStringLiteral("Empfang aktiv"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->service_switch().value()->get() != enabled_before; }, 3000));

  window->hide();
  ASSERT_TRUE(open_tray_menu(window));
  choose(window, QStringLiteral("Fenster öffnen"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 3000));
  EXPECT_TRUE(window->pairing().dialog()) << "the dialog stays open";
}

// A message box waits for its answer; meanwhile "Beenden" in the tray ends the program cleanly, box and all.
TEST_F(TrayClicks, BeendenFromTheTrayWhileAMessageBoxWaits) {
  App* window = make_app();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The box runs its own loop; the clicks are made from inside it, as the user's would arrive.
  QPointer<QWidget> box;
  bool menu_opened = false;
  auto* watch = new QTimer(window);
  watch->setInterval(0);
  QObject::connect(watch, &QTimer::timeout, window, [&, watch, window] {
    if (!(box = QApplication::activeModalWidget())) return;
    watch->stop();
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    menu_opened = open_tray_menu(window);
    if (menu_opened)
      choose(window, QStringLiteral("Beenden"));
    else
      box->close();  // the fault: nothing would ever end the box
  });
  watch->start();
  bool box_returned = false;
  QTimer::singleShot(0, window, [window, &box_returned] {
    window->transfer().start_send();  // no target: an information box, answered by nobody
    box_returned = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return box_returned; }, 10000));
  EXPECT_TRUE(menu_opened) << "the tray menu does not open while a box is open";
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 5000)) << "the program did not end";
  EXPECT_TRUE(box.isNull());
}

}  // namespace
}  // namespace zd::test
