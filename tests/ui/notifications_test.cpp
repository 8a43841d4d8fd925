// Notifications of received files and pairings on a real session bus (a private dbus-daemon) with a real
// notification server on it (notification_server.py, which records Notify calls and presses buttons), and the
// buttons opening through a stand-in xdg-open.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <filesystem>

#include "storage/files.h"
#include "ui/qt_text.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

const QString NAME = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString TEST_INTERFACE = QStringLiteral("io.github.zephyrdrop.TestServer");

class Notifications : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // A bus of this test's own; the window finds it where every program of a session does.
    bus_.setProgram(QStringLiteral("dbus-daemon"));
    bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address=1"),
                       QStringLiteral("--address=unix:path=%1").arg(qs(utf8_of(home / "bus")))});
    bus_.start();
    ASSERT_TRUE(bus_.waitForStarted(5000)) << "dbus-daemon (package dbus-daemon) did not start";
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus_.canReadLine(); }, 10000)) << "the bus never told its address";
    const QByteArray address = bus_.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    old_path_ = qgetenv("PATH");
    bin_ = home / "bin";
    fs::create_directories(bin_);
    opened_ = home / "opened.txt";
    set_opener("printf '%s\\n' \"$1\" >> '" + opened_.string() + "'");
    qputenv("PATH", QByteArray::fromStdString(bin_.string()) + ":" + old_path_);
  }

  void TearDown() override {
    AppFixture::TearDown();
    if (server_.state() != QProcess::NotRunning) {
      server_.closeWriteChannel();  // its signal to end
      if (!server_.waitForFinished(5000)) server_.kill();
    }
    bus_.kill();
    bus_.waitForFinished(5000);
    qputenv("PATH", old_path_);
  }

  void start_server() {
    server_.setProgram(QStringLiteral(ZD_NOTIFICATION_SERVER));
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start();
    ASSERT_TRUE(server_.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.canReadLine(); }, 10000))
        << "the notification server never owned its name (python3-dbus, python3-gi)";
    ASSERT_EQ(server_.readLine().trimmed(), QByteArray("ready"));
  }

  void set_opener(const std::string& body) {
    write_file(bin_ / "xdg-open", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  std::string opened() const { return fs::exists(opened_) ? read_file(opened_) : std::string(); }

  // Every Notify call the server took so far.
  static QJsonArray calls() {
    QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(NAME, PATH, TEST_INTERFACE, QStringLiteral("Calls")), QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return QJsonDocument::fromJson(reply.arguments().at(0).toString().toUtf8()).array();
  }
  static bool wait_calls(int count) {
    return QTest::qWaitFor([&] { return calls().size() >= count; }, 10000);
  }
  // A person presses the button `key` of notification `id` (the server numbers them from 1).
  static void press(uint id, const QString& key) {
    QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(NAME, PATH, TEST_INTERFACE, QStringLiteral("Press")) << id << key, QDBus::Block,
        5000);
  }

  // A file another device sent, as the upload announces it.
  std::string arrive(const std::string& name) {
    const fs::path file = receive_dir() / name;
    write_file(file, "Inhalt");
    ReceivedItem item;
    item.item_id = name;
    item.path = path_to_utf8(file);
    item.size = 6;
    item.peer = "Laptop";
    app->services().events->post(ev::ReceivedFile{item});
    return item.path;
  }

  QProcess bus_;
  QProcess server_;
  QByteArray old_path_;
  fs::path bin_;
  fs::path opened_;
};

TEST_F(Notifications, AReceivedFileOffersOpenAndItsFolderAndTheButtonsOpenThem) {
  start_server();
  make_app_on_fake();
  const std::string file = arrive("Bericht 2026.pdf");
  ASSERT_TRUE(wait_calls(1));
  const QJsonObject note = calls().at(0).toObject();
  EXPECT_EQ(note[QStringLiteral("app_name")].toString(), QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(note[QStringLiteral("summary")].toString(), QStringLiteral("Zephyrdrop Empfang"));
  EXPECT_EQ(note[QStringLiteral("body")].toString(), QStringLiteral("Bericht 2026.pdf von Laptop empfangen"));
  EXPECT_EQ(note[QStringLiteral("actions")].toArray(),
            QJsonArray({QStringLiteral("open"), QStringLiteral("Öffnen"), QStringLiteral("folder"),
                        QStringLiteral("Ordner öffnen")}));
  EXPECT_EQ(note[QStringLiteral("hints")].toObject()[QStringLiteral("desktop-entry")].toString(),
            QStringLiteral(ZD_APP_ID));

  press(1, QStringLiteral("open"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened() == file + "\n"; }, 10000)) << opened();
  press(1, QStringLiteral("folder"));
  const std::string folder = path_to_utf8(receive_dir());
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened() == file + "\n" + folder + "\n"; }, 10000)) << opened();
  // Another program's notification with the same button is none of ours.
  press(77, QStringLiteral("open"));
  QTest::qWait(300);
  EXPECT_EQ(opened(), file + "\n" + folder + "\n");
}

TEST_F(Notifications, ABurstOfArrivalsComesAsOneSummaryThatOffersTheFolder) {
  start_server();
  make_app_on_fake();
  // All three are posted before the window takes any of them, so they fall within one interval however slow
  // the machine is: the first is shown at once, the other two come as one summary a few seconds later.
  arrive("Bericht 2026.pdf");
  arrive("a.txt");
  arrive("b.txt");
  ASSERT_TRUE(wait_calls(2));
  const QJsonObject summary = calls().at(1).toObject();
  EXPECT_EQ(summary[QStringLiteral("body")].toString(),
            QStringLiteral("2 Meldungen · zuletzt: b.txt von Laptop empfangen"));
  // Which file "Öffnen" meant would be a guess, so only the folder is offered.
  EXPECT_EQ(summary[QStringLiteral("actions")].toArray(),
            QJsonArray({QStringLiteral("folder"), QStringLiteral("Ordner öffnen")}));
  EXPECT_EQ(calls().size(), 2);
}

// A server's signal can reach the window before its answer to Notify: a button pressed that early still counts,
// and one of another program's notifications still does not.
TEST_F(Notifications, AButtonPressedBeforeTheServerAnswersStillOpens) {
  start_server();
  make_app_on_fake();
  QDBusConnection::sessionBus().call(
      QDBusMessage::createMethodCall(NAME, PATH, TEST_INTERFACE, QStringLiteral("PressAtOnce"))
          << QStringLiteral("open"),
      QDBus::Block, 5000);
  const std::string file = arrive("früh.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened() == file + "\n"; }, 10000)) << opened();
}

TEST_F(Notifications, AnotherDevicePairingWithThisOneIsNotified) {
  start_server();
  make_app_on_fake();
  app->services().events->post(ev::PeerPaired{"Telefon von Ana"});
  ASSERT_TRUE(wait_calls(1));
  const QJsonObject note = calls().at(0).toObject();
  EXPECT_EQ(note[QStringLiteral("summary")].toString(), QStringLiteral("Zephyrdrop Kopplung"));
  EXPECT_EQ(note[QStringLiteral("body")].toString(),
            QStringLiteral("Telefon von Ana ist jetzt mit diesem Gerät gekoppelt."));
  EXPECT_EQ(note[QStringLiteral("actions")].toArray(), QJsonArray());
}

TEST_F(Notifications, AButtonWithoutAProgramToOpenSaysSo) {
  start_server();
  make_app_on_fake();
  set_opener("exit 3");  // xdg-open's code when the desktop has no program for the file
  arrive("unbekannt.xyz");
  ASSERT_TRUE(wait_calls(1));
  ASSERT_EQ(calls().at(0).toObject()[QStringLiteral("body")].toString(),
            QStringLiteral("unbekannt.xyz von Laptop empfangen"))
      << QJsonDocument(calls()).toJson().toStdString();
  press(1, QStringLiteral("open"));
  ASSERT_TRUE(wait_calls(2)) << QJsonDocument(calls()).toJson().toStdString();
  const QJsonObject note = calls().at(1).toObject();
  EXPECT_EQ(note[QStringLiteral("summary")].toString(), QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(note[QStringLiteral("body")].toString(), QStringLiteral("Kein Programm zum Öffnen gefunden."));
}

// A session bus without a notification server: the tray's own message, once.
TEST_F(Notifications, WithoutAServerTheTrayShowsTheNotification) {
  App* window = make_app_on_fake();
  QSignalSpy shown(window, &App::tray_notification_shown);
  arrive("c.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 10000));
  EXPECT_EQ(shown[0][0].toString(), QStringLiteral("c.txt von Laptop empfangen"));
  QTest::qWait(300);
  EXPECT_EQ(shown.count(), 1);
}

}  // namespace
}  // namespace zd::test
