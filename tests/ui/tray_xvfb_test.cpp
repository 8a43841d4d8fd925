// The tray icon on a real X server with a real tray host: hiding to the tray and its once-per-run notice.
#include <QSignalSpy>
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
  EXPECT_TRUE(window->tray->isVisible());

  window->close();
  EXPECT_TRUE(window->isHidden());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(),
            QStringLiteral("Zephyrdrop läuft im Tray weiter. Vollständig beenden: Tray → Beenden."));
  EXPECT_EQ(notices.at(0).at(1).toString(), QStringLiteral("Zephyrdrop"));

  // "Fenster öffnen" only schedules the showing.
  action(window->tray_menu, QStringLiteral("Fenster öffnen"))->trigger();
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
  window->_hide_at_background_start();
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->runtime->http_port() != 0; }, 5000));
  const int pings = 3000;
  for (int i = 0; i < pings; ++i) window->events->post(ev::PingReceived{"Laptop", "Ping " + std::to_string(i)});

  std::atomic<int> quit_result{-1};
  std::thread quitter([&] { quit_result = request_running_quit(2.0, window->runtime->http_port()) ? 1 : 0; });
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

}  // namespace
}  // namespace zd::test
