// Clipboard sync and ping between the real window and a second device on loopback.
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <string>

#include "common/constants.h"
#include "storage/config_store.h"
#include "ui_fixture.h"
#include "ui_peer.h"

namespace zd::test {
namespace {

class Clipboard : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    QGuiApplication::clipboard()->clear();
  }

  // The window with the peer paired and online, and one clipboard poll behind it.
  void start_paired(const QString& clipboard_at_start = QStringLiteral("schon da")) {
    set_clipboard(clipboard_at_start);
    start_paired_on_the_clipboard_as_it_is();
  }
  void start_paired_on_the_clipboard_as_it_is() {
    make_app();
    peer = std::make_unique<UiPeer>();
    peer->pair_with(*app);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().runtime->http_port() != 0; }, 10000));
    ASSERT_TRUE(wait_online(*app, peer->id()));
    ASSERT_TRUE(wait_polls(*app, 1));
  }

  // Texts the peer received, in order.
  std::vector<std::string> peer_texts() {
    std::vector<std::string> texts;
    for (const auto& clip : peer->clipboards()) texts.push_back(clip.text);
    return texts;
  }

  // Copies a marker and waits for it at the peer: every earlier change has had its chance to go out by then.
  void send_marker_and_wait(const std::string& marker) {
    // The marker must differ from the last text the peer received, or the wait below ends at once
    // without anything having been sent.
    set_clipboard(QString::fromStdString(marker));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto texts = peer_texts();
          return !texts.empty() && texts.back() == marker;
        },
        15000))
        << "the marker never arrived";
  }

  QAction* tray_clipboard() const {
    return action(child<QMenu>(app, "tray_menu"), QStringLiteral("Zwischenablage automatisch"));
  }

  bool stored_auto() { return app->services().store->snapshot().clipboard_auto; }

  std::unique_ptr<UiPeer> peer;
};

TEST_F(Clipboard, TextFromThePeerLandsOnTheClipboardAndIsNotSentBack) {
  start_paired();
  EXPECT_TRUE(peer->rt->client().send_clipboard(peer->app_seen, "Grüße vom Laptop\nzweite Zeile", false));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return clipboard_text() == QStringLiteral("Grüße vom Laptop\nzweite Zeile"); }, 10000));
  EXPECT_EQ(app->clipboard().status_text(), QStringLiteral("Zwischenablage von Laptop übernommen."));
  // An echo would need a poll to go out, so several pass before the marker is copied; a returned
  // text would then stand before "danach kopiert" and the list would hold two entries.
  ASSERT_TRUE(wait_polls(*app, 3));
  send_marker_and_wait("danach kopiert");
  EXPECT_EQ(peer_texts(), std::vector<std::string>{"danach kopiert"});
  EXPECT_FALSE(peer->clipboards().back().manual);
}

TEST_F(Clipboard, TheTextFoundAtStartIsNeverSentAndCopyingItAgainSendsNothing) {
  start_paired(QStringLiteral("vom letzten Mal"));
  ASSERT_TRUE(wait_polls(*app, 2));
  // The same text again, this time copied while the window runs and the mode is on. If either the
  // start text or this copy went out, it would stand before "neu" in the list.
  set_clipboard(QStringLiteral("vom letzten Mal"));
  ASSERT_TRUE(wait_polls(*app, 2));
  send_marker_and_wait("neu");
  EXPECT_EQ(peer_texts(), std::vector<std::string>{"neu"});
}

// Nothing on the clipboard at start: the first copy is a new text like any later one.
TEST_F(Clipboard, TheFirstCopyAfterAStartWithAnEmptyClipboardIsSent) {
  start_paired_on_the_clipboard_as_it_is();
  ASSERT_TRUE(wait_polls(*app, 2));
  send_marker_and_wait("erste Kopie");
  EXPECT_EQ(peer_texts(), std::vector<std::string>{"erste Kopie"});
}

TEST_F(Clipboard, OneMebibyteIsSentOneByteMoreNeverIsNotEvenLater) {
  start_paired();
  // Two UTF-8 bytes per character: the limit counts bytes, not characters.
  const QString exactly(static_cast<qsizetype>(MAX_CLIPBOARD_BYTES / 2), QChar(0x00e4));
  // With the limit at 1 MiB, `exactly` has 524288 characters of two bytes, 1048576 bytes in all;
  // the ASCII "x" adds one byte and makes 1048577.
  const QString one_more = exactly + QStringLiteral("x");
  ASSERT_EQ(exactly.toUtf8().size(), static_cast<qsizetype>(MAX_CLIPBOARD_BYTES));

  set_clipboard(exactly);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer_texts().size() == 1; }, 20000));
  EXPECT_EQ(peer_texts()[0], exactly.toStdString());

  set_clipboard(one_more);
  ASSERT_TRUE(wait_polls(*app, 2));
  // Switching the mode off and on again does not bring it back either.
  app->clipboard().toggle_from_tray();
  app->clipboard().toggle_from_tray();
  ASSERT_TRUE(stored_auto());
  ASSERT_TRUE(wait_polls(*app, 2));
  send_marker_and_wait("klein");
  const auto texts = peer_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "klein");
}

TEST_F(Clipboard, TheSwitchInMenuAndTrayStopsAutomaticSendsButNotTheManualOne) {
  start_paired();
  QAction* menu_item =
      action(menu(QStringLiteral("Einstellungen")), QStringLiteral("Zwischenablage automatisch synchronisieren"));
  ASSERT_NE(menu_item, nullptr);
  ASSERT_TRUE(menu_item->isChecked());

  // Off from the settings menu: stored, saved, and the tray's check follows.
  menu_item->trigger();
  EXPECT_FALSE(menu_item->isChecked());
  EXPECT_FALSE(stored_auto());
  EXPECT_FALSE(tray_clipboard()->isChecked());
  // Reads the file itself, since the snapshot alone does not show that the change was written. The
  // search depends on the exact spacing of the JSON, one blank after the colon.
  EXPECT_NE(read_file(app->services().store->path()).find("\"clipboard_auto\": false"), std::string::npos);
  EXPECT_EQ(app->clipboard().status_text(),
            QStringLiteral("Automatische Zwischenablage deaktiviert; manuelles Senden bleibt möglich."));

  set_clipboard(QStringLiteral("kopiert während aus"));
  ASSERT_TRUE(wait_polls(*app, 2));

  // On again from the tray: the item only schedules the switch.
  tray_clipboard()->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stored_auto(); }, 5000));
  EXPECT_TRUE(menu_item->isChecked());
  EXPECT_TRUE(tray_clipboard()->isChecked());
  EXPECT_EQ(app->clipboard().status_text(), QStringLiteral("Automatische Zwischenablage aktiviert."));
  ASSERT_TRUE(wait_polls(*app, 2));
  EXPECT_TRUE(peer_texts().empty()) << "switching on sent the text copied while off";

  // By hand it goes, whatever the mode.
  QAction* manual = action(menu(QStringLiteral("Aktionen")), QStringLiteral("Zwischenablage jetzt senden"));
  ASSERT_NE(manual, nullptr);
  manual->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer_texts().size() == 1; }, 15000));
  EXPECT_EQ(peer->clipboards()[0].text, "kopiert während aus");
  EXPECT_TRUE(peer->clipboards()[0].manual);

  send_marker_and_wait("wieder automatisch");
  EXPECT_EQ(peer_texts().size(), 2u);
  EXPECT_FALSE(peer->clipboards()[1].manual);
}

TEST_F(Clipboard, ManualSendFromTheTrayWorksWithTheModeOff) {
  start_paired();
  app->clipboard().auto_switch()->set(false);
  app->clipboard().change_auto();
  set_clipboard(QStringLiteral("aus dem Tray"));
  // A poll passes with the mode off, so the text has had its chance to go out by itself; the
  // manual flag below then shows which way it went.
  ASSERT_TRUE(wait_polls(*app, 1));
  QAction* item = action(child<QMenu>(app, "tray_menu"), QStringLiteral("Zwischenablage jetzt senden"));
  ASSERT_NE(item, nullptr);
  item->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer_texts().size() == 1; }, 15000));
  EXPECT_EQ(peer_texts()[0], "aus dem Tray");
  EXPECT_TRUE(peer->clipboards()[0].manual);
}

// --- refusals of the manual send, each in its own window

struct ManualCase {
  // Serves as the printed parameter and as the end of the test name, so it must be unique and
  // consist of letters and digits.
  const char* name;
  bool paired;
  int clipboard_bytes;  // -1: empty clipboard
  QMessageBox::Icon icon;
  const char* text;  // exact, or the beginning when `prefix`
  bool prefix;
  friend void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }
};

// Starts no second device; the cleared clipboard is the state that the case with -1 bytes depends
// on.
class ManualRefusal : public AppFixture, public ::testing::WithParamInterface<ManualCase> {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    QGuiApplication::clipboard()->clear();
  }
};

TEST_P(ManualRefusal, ShowsItsBox) {
  const ManualCase& c = GetParam();
  make_app();
  // A stored peer at a port where nothing listens.
  if (c.paired)
    app->services().store->add_peer(
        {"ab12cd34-0000-4000-8000-000000000001", "Laptop", "t", "desktop", "linux", "127.0.0.1", PEER_PORT});
  if (c.clipboard_bytes >= 0) set_clipboard(QString(c.clipboard_bytes, QLatin1Char('a')));
  auto seen = answer_next_box();
  app->clipboard().send_manual();
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 15000));
  EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(seen->icon, c.icon);
  if (c.prefix) {
    EXPECT_TRUE(seen->text.startsWith(QString::fromUtf8(c.text))) << seen->text.toStdString();
  } else {
    EXPECT_EQ(seen->text, QString::fromUtf8(c.text));
  }
  if (c.icon == QMessageBox::Critical) {
    EXPECT_TRUE(log().contains(seen->text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualRefusal,
    ::testing::Values(
        ManualCase{"NoTarget", false, 3, QMessageBox::Information, "Kein gekoppeltes Zielgerät ausgewählt.", false},
        ManualCase{"EmptyClipboard", true, -1, QMessageBox::Information, "Die Zwischenablage enthält keinen Text.",
                   false},
        ManualCase{"TooLarge", true, static_cast<int>(MAX_CLIPBOARD_BYTES) + 1, QMessageBox::Critical,
                   "Zwischenablage konnte nicht gesendet werden: Die Zwischenablage ist größer als 1 MiB.", false},
        ManualCase{"Unreachable", true, 5, QMessageBox::Critical,
                   "Zwischenablage konnte nicht gesendet werden: Gerät nicht erreichbar (127.0.0.1:18765).", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- ping

using Ping = Clipboard;

TEST_F(Ping, TheButtonPingsTheTargetAndShowsTheRoundTrip) {
  start_paired();
  QSignalSpy notifications(app.data(), &App::tray_notification_shown);
  child<QPushButton>(app, "ping_button")->click();
  // Checked without a wait: the announcement is already set when the click returns, and the wait
  // below then sees it replaced by the result.
  EXPECT_EQ(app->status().get(), QStringLiteral("Ping an Laptop …"));
  // The anchors and the colon keep the announcement, which ends in an ellipsis, from matching;
  // "Ping an Laptop: 3 ms" does match.
  static const QRegularExpression done(QStringLiteral(R"(^Ping an Laptop: \d+ ms$)"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.match(app->status().get()).hasMatch(); }, 10000))
      << app->status().get().toStdString();
  ASSERT_EQ(peer->pings().size(), 1u);
  std::string own_name;
  own_name = app->services().store->identity().device_name;
  EXPECT_EQ(peer->pings()[0].message, "Ping von " + own_name);
  EXPECT_EQ(notifications.count(), 0);
}

TEST_F(Ping, APingFromThePeerIsLoggedAndNotified) {
  start_paired();
  QSignalSpy notifications(app.data(), &App::tray_notification_shown);
  EXPECT_GE(peer->rt->client().send_ping(peer->app_seen), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.count() == 1; }, 10000));
  // The sender is the name this window stored; the message is the one the peer chose.
  EXPECT_EQ(notifications[0][0].toString(), QStringLiteral("Ping von Werkstatt-PC · von Laptop"));
  EXPECT_EQ(notifications[0][1].toString(), QStringLiteral("Zephyrdrop Ping"));
  // The entry has to start on a new line and close the log, so a further entry after it would fail
  // the match.
  static const QRegularExpression line(
      QStringLiteral(R"(\n\[\d\d:\d\d:\d\d\] Ping von Laptop: Ping von Werkstatt-PC\n$)"));
  EXPECT_TRUE(line.match(log()).hasMatch()) << log().toStdString();
}

TEST_F(Ping, FromTheTrayAndFailures) {
  make_app();
  // Without a target: only the information box.
  {
    auto seen = answer_next_box();
    QAction* item = action(child<QMenu>(app, "tray_menu"), QStringLiteral("Ping"));
    ASSERT_NE(item, nullptr);
    item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
    EXPECT_EQ(seen->text, QStringLiteral("Kein gekoppeltes Zielgerät ausgewählt."));
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_EQ(app->status().get(), QString());
  }
  // A target that does not answer: the error box, and the status line keeps the announcement.
  app->services().store->add_peer(
      {"ab12cd34-0000-4000-8000-000000000001", "Laptop", "t", "desktop", "linux", "127.0.0.1", PEER_PORT});
  auto seen = answer_next_box();
  QAction* menu_item = action(menu(QStringLiteral("Geräte")), QStringLiteral("Ping an Zielgerät"));
  ASSERT_NE(menu_item, nullptr);
  menu_item->trigger();
  EXPECT_EQ(app->status().get(), QStringLiteral("Ping an Laptop …"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 15000));
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  EXPECT_TRUE(seen->text.startsWith(QStringLiteral("Ping fehlgeschlagen: Gerät nicht erreichbar (127.0.0.1:18765)")))
      << seen->text.toStdString();
  EXPECT_EQ(app->status().get(), QStringLiteral("Ping an Laptop …"));
}

}  // namespace
}  // namespace zd::test
