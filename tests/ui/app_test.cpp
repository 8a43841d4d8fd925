// The application object on the offscreen platform: start order, event pump, activity window,
// layout and menus, the mode view, the tray menu and hiding without a tray area.
#include <QAbstractScrollArea>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/constants.h"
#include "common/labels.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/window_state.h"
#include "ui/segmented_progress_bar.h"
#include "ui/tables.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

using AppStart = AppFixture;

TEST_F(AppStart, LeavesExactlyOneLogLineAndTheWindowsFrame) {
  App* window = make_app();
  const QString text = log();
  // The pattern is anchored at the start of the text and ends in one line break, so it fails on a
  // second line of text as well as on a missing one. Only the clock time is left open.
  const QRegularExpression line(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\] %1-Hintergrunddienst gestartet\.\n$)")
                                    .arg(QString::fromStdString(platform_label(PLATFORM))));
  EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();

  EXPECT_EQ(window->windowTitle(), QStringLiteral("Zephyrdrop 0.12.2"));
  EXPECT_EQ(window->size(), QSize(1040, 800));
  EXPECT_EQ(window->minimumSize(), QSize(900, 700));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The request is smaller than 900 x 700 on both axes, so these checks show that the minimum
  // holds on a window already on screen and not only as a stored property.
  window->resize(700, 500);
  QCoreApplication::processEvents();
  EXPECT_GE(window->width(), 900);
  EXPECT_GE(window->height(), 700);
  // The log's store is never placed on screen.
  EXPECT_FALSE(child<QPlainTextEdit>(window, "log_text")->isVisible());
}

TEST_F(AppStart, SavesTheSettingsOnEveryStart) {
  const auto config = settings_dir_in(home) / "config.json";
  make_app();
  ASSERT_TRUE(std::filesystem::exists(config));
  // Deleting the object stands in for the end of the first run. The settings file stays in the
  // temporary home, where the second start finds it.
  delete app.data();
  // Even when nothing changed, the second start writes the file again.
  std::filesystem::last_write_time(config, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // The time is read back instead of reusing the value just set, because a file system may round
  // it. The hour's distance keeps the later comparison clear of coarse time stamps.
  const auto before = std::filesystem::last_write_time(config);
  make_app();
  EXPECT_GT(std::filesystem::last_write_time(config), before);
}

TEST_F(AppStart, ShowsTheRuntimesCodeAndKeepsItAfterTheFirstPump) {
  App* window = make_app();
  const QString code = QString::fromStdString(window->services().runtime->pair_codes().current().code);
  auto* label = window->findChild<QLabel*>(QStringLiteral("own_code_label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(code.size(), 6);
  EXPECT_EQ(label->text(), code);
  // The pair_code event of the construction waits for the first pump run and changes nothing.
  EXPECT_GE(window->services().events->size(), 1u);
  // An empty channel is the sign that the pump has run. Comparing the label only after this shows
  // that handling the queued event left the code in place.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->services().events->size() == 0; }, 3000));
  EXPECT_EQ(label->text(), code);
}

TEST_F(AppStart, FailureToCreateTheSettingsFolderIsReportedInABox) {
  // HOME is a plain file: no settings folder can be made below it.
  const auto file_home = home / "not-a-folder";
  write_file(file_home, "x");
  // The variable has to point at the plain file before the application is created, since the
  // settings folder is derived from the home folder during the start.
  set_env(HOME_VARIABLE, utf8_of(file_home));
  // The answer is arranged before the call that opens the box. A modal box holds its caller until
  // it is answered, so arranging it afterwards would come too late.
  auto seen = answer_next_box();
  std::unique_ptr<App> created = create_app_or_report();
  EXPECT_EQ(created, nullptr);
  ASSERT_TRUE(seen->seen);
  EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  // Only the fixed opening and, below, the name of the offending path are compared. The wording in
  // between is left open.
  EXPECT_TRUE(
      seen->text.startsWith(QStringLiteral("Die Einstellungen konnten nicht angelegt oder gespeichert werden:\n")))
      << seen->text.toStdString();
  EXPECT_TRUE(seen->text.contains(QStringLiteral("not-a-folder"))) << seen->text.toStdString();
}

using Pump = AppFixture;

TEST_F(Pump, LogCurrentAndPairCodeReachTheirWidgets) {
  App* window = make_app_on_fake();
  window->services().events->post(ev::Log{"Hallo vom Dienst"});
  window->services().events->post(ev::Current{"erster Text"});
  window->services().events->post(ev::Current{"zweiter Text"});
  window->services().events->post(ev::PairCode{"654321"});
  auto* status = window->findChild<QLabel*>(QStringLiteral("status_label"));
  auto* code = window->findChild<QLabel*>(QStringLiteral("own_code_label"));
  // The pair code was posted last and events are handled in order, so once its label has changed
  // the three earlier events are through as well. That is why the status line and the log need no
  // waits of their own.
  ASSERT_TRUE(QTest::qWaitFor([&] { return code->text() == QStringLiteral("654321"); }, 3000));
  EXPECT_EQ(status->text(), QStringLiteral("zweiter Text"));  // the status line shows only the latest
  // The leading line break requires an earlier line, here the start message, and the end anchor
  // requires this to be the last one. Together they also show that the two status texts and the
  // pair code add no log lines.
  EXPECT_TRUE(log().contains(QRegularExpression(QStringLiteral(R"(\n\[\d\d:\d\d:\d\d\] Hallo vom Dienst\n$)"))));
}

TEST_F(Pump, AnEventFromAServiceThreadIsHandledByTheCallItQueuesNotByATimer) {
  App* window = make_app_on_fake();
  // Calls already queued while the window was built are delivered first. Otherwise one of them
  // could pick up the event posted below, and the test would pass without the thread's post having
  // queued anything.
  QCoreApplication::sendPostedEvents(window, QEvent::MetaCall);
  // The thread holds its own shared pointer to the channel, and joining it guarantees that the
  // event is in the channel before the queued calls are delivered.
  std::thread([events = window->services().events] { events->post(ev::Log{"vom Dienst-Thread"}); }).join();
  // Only the calls queued for the window run here; no timer can fire.
  QCoreApplication::sendPostedEvents(window, QEvent::MetaCall);
  EXPECT_TRUE(log().contains(QStringLiteral("] vom Dienst-Thread\n")));
  EXPECT_EQ(window->services().events->size(), 0u);
}

TEST_F(Pump, ExternalQuitEndsThePumpAndLeavesLaterEventsUntouched) {
  App* window = make_app_on_fake();
  // The window is destroyed during this test, so the channel and the service are kept alive by
  // copies taken beforehand. Reading them through the window afterwards would use a dead object.
  std::shared_ptr<EventChannel> events = window->services().events;
  std::shared_ptr<FakeService> service = fake;
  events->post(ev::ExternalQuit{});
  events->post(ev::Log{"danach"});
  events->post(ev::Current{"danach"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 5000));
  EXPECT_EQ(service->stops(), 1);
  // The pause gives a pump that wrongly went on running the time to take more events. Three were
  // posted and the quit request was consumed, so the log line and the status text must still be
  // there.
  QTest::qWait(300);
  EXPECT_EQ(events->size(), 2u);
}

// One situation in which an error arrives, with the state the send button must have afterwards.
struct ErrorCase {
  const char* name;
  // Whether a transfer is under way when the error arrives. If so, the button must stay locked
  // until that transfer ends, whatever else went wrong.
  bool sending;
  bool button_enabled_after;
};

// GoogleTest finds this function by its name and argument types and uses it to print the parameter
// in messages. Without it the struct would appear as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// Joins the application fixture with GoogleTest's parameter interface, so that each case runs with
// a fresh fixture and reads its values through GetParam().
class PumpError : public AppFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PumpError, LogsShowsABoxAndFreesTheSendButtonOnlyWhenIdle) {
  App* window = make_app_on_fake();
  window->send_panel().set_running(GetParam().sending);
  // The button is disabled after set_running, so both cases start from the same locked state
  // whatever set_running did to it. Idle must then end enabled and WhileSending must end disabled,
  // which shows that the error handling made the difference.
  child<QPushButton>(window, "send_button")->setEnabled(false);
  const QString style_before = child<QPushButton>(window, "send_button")->styleSheet();
  auto seen = answer_next_box();
  window->services().events->post(ev::Error{"Kopplung fehlgeschlagen: Zeitüberschreitung"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
  EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(seen->text, QStringLiteral("Kopplung fehlgeschlagen: Zeitüberschreitung"));
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  EXPECT_TRUE(log().endsWith(QStringLiteral("] Kopplung fehlgeschlagen: Zeitüberschreitung\n")));
  EXPECT_EQ(child<QPushButton>(window, "send_button")->isEnabled(), GetParam().button_enabled_after);
  EXPECT_EQ(child<QPushButton>(window, "send_button")->styleSheet(), style_before);  // only the enabled state changes
}

// The last argument turns each case's name into the end of the test name, such as Idle or
// WhileSending. GoogleTest accepts only letters, digits and underscores there, and the names must
// differ.
INSTANTIATE_TEST_SUITE_P(Cases, PumpError,
                         ::testing::Values(ErrorCase{"Idle", false, true}, ErrorCase{"WhileSending", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Pump, EventsPostedWhileABoxIsOpenWaitAndComeInOrder) {
  App* window = make_app_on_fake();
  // The box is answered by itself, so the pump can go on to the second event. With nobody to close
  // the box the wait below would run into its time limit.
  auto seen = answer_next_box();
  window->services().events->post(ev::Error{"eins"});
  window->services().events->post(ev::Log{"zwei"});
  // The second event is the one to wait for. When its line is in the log, the box for the first
  // must already have been opened and answered, which the next check confirms.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains(QStringLiteral("] zwei\n")); }, 5000));
  EXPECT_TRUE(seen->seen);
  EXPECT_LT(log().indexOf(QStringLiteral("] eins\n")), log().indexOf(QStringLiteral("] zwei\n")));
}

TEST_F(Pump, TheLogKeepsOnlyTheNewestLines) {
  App* window = make_app_on_fake();
  // The lines are numbered from 0, so with 1500 more than the limit the numbers 0 to 1499 must go,
  // together with the start line before them. The first line kept is therefore number 1500.
  const int extra = 1500;
  for (int i = 0; i < ActivityLog::MAX_LINES + extra; ++i)
    window->services().events->post(ev::Log{"Zeile " + std::to_string(i)});
  const QString last = QStringLiteral("] Zeile %1\n").arg(ActivityLog::MAX_LINES + extra - 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log().endsWith(last); }, 20000));
  // The log ends in a line break, which would otherwise add an empty last part and make the count
  // one too high.
  const QStringList lines = log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  EXPECT_EQ(lines.size(), ActivityLog::MAX_LINES);
  // The start line and the oldest ones are gone; what is kept is the newest, in order.
  EXPECT_TRUE(lines.first().endsWith(QStringLiteral("] Zeile %1").arg(extra))) << lines.first().toStdString();
  EXPECT_FALSE(log().contains(QStringLiteral("Hintergrunddienst gestartet")));
}

TEST_F(Pump, ABacklogIsHandledInOrderWhileTheWindowKeepsAnswering) {
  App* window = make_app_on_fake();
  // The backlog is large so that handling it takes more than one turn of the event loop. A handful
  // of events could be finished in a single turn, and there would be no halfway state to observe.
  const std::size_t backlog = 5000;
  for (std::size_t i = 0; i < backlog; ++i) window->services().events->post(ev::Log{"Eintrag " + std::to_string(i)});
  // A zero-interval timer runs whenever the event loop gets a turn; it must get turns while the backlog
  // is only partly handled, not just before and after the whole of it.
  int turns_during_backlog = 0;
  QTimer beat;
  beat.setInterval(0);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    // Turns at 5000 events left, before any was handled, and at 0, after all were, prove nothing.
    // Only a turn that finds a number in between shows that the pump gave control back halfway.
    const std::size_t left = window->services().events->size();
    if (left > 0 && left < backlog) ++turns_during_backlog;
  });
  beat.start();
  const QString last = QStringLiteral("] Eintrag %1\n").arg(backlog - 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log().endsWith(last); }, 20000));
  beat.stop();
  EXPECT_GT(turns_during_backlog, 0);
  const QString text = log();
  // The bracket in front and the line break behind make each search exact. Without the line break,
  // a search for entry 250 would also find entry 2500. One neighbouring pair is compared at the
  // start of the backlog and one in the middle.
  EXPECT_LT(text.indexOf(QStringLiteral("] Eintrag 0\n")), text.indexOf(QStringLiteral("] Eintrag 1\n")));
  EXPECT_LT(text.indexOf(QStringLiteral("] Eintrag 2500\n")), text.indexOf(QStringLiteral("] Eintrag 2501\n")));
}

TEST_F(Pump, AFloodOfPingsGivesOneNotificationAndOneSummaryWithTheCount) {
  App* window = make_app_on_fake();
  ASSERT_NE(window->tray().icon(), nullptr);
  // The spy has to exist before the first ping is posted, because it records only signals sent
  // after it was connected. In each record, argument 0 is the text and argument 1 the title.
  QSignalSpy notifications(window, &App::tray_notification_shown);
  const int pings = 1000;
  for (int i = 0; i < pings; ++i)
    window->services().events->post(ev::PingReceived{"Laptop", "Ping " + std::to_string(i)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.count() >= 2; }, 10000)) << notifications.count();
  EXPECT_EQ(notifications[0][0].toString(), QStringLiteral("Ping 0 · von Laptop"));
  // The first ping is announced at once and the others are held back and counted: 1000 pings less
  // the one already shown gives 999. The numbering starts at 0, so the newest is number 999 as
  // well.
  EXPECT_EQ(notifications[1][0].toString(), QStringLiteral("999 Meldungen · zuletzt: Ping 999 · von Laptop"));
  EXPECT_EQ(notifications[1][1].toString(), QStringLiteral("Zephyrdrop Ping"));
  // Every ping still has its line in the log.
  EXPECT_EQ(log().count(QStringLiteral("] Ping von Laptop: Ping ")), pings);
  // Another kind of notice is not held back behind the pings.
  window->tray().notify(QStringLiteral("Zephyrdrop läuft im Tray weiter."), QStringLiteral("Zephyrdrop"));
  // This is checked without a wait, since notify must announce a notice of another title directly.
  ASSERT_EQ(notifications.count(), 3);
  EXPECT_EQ(notifications[2][1].toString(), QStringLiteral("Zephyrdrop"));
  // The pause would let a late second summary appear. The count must stay at three: the first
  // ping, the summary and the tray notice.
  QTest::qWait(200);
  EXPECT_EQ(notifications.count(), 3);
}

using Boxes = AppFixture;

// A pre-answered box is not shown; the caller gets the answer and the test what the box would have said.
TEST_F(Boxes, APreAnsweredBoxIsNotShownAndTellsWhatItWouldHaveSaid) {
  App* window = make_app_on_fake();
  MessageBoxes::Shown shown;
  MessageBoxes::answer_next(QMessageBox::Yes, [&](const MessageBoxes::Shown& box) { shown = box; });
  bool opened = false;
  QTimer watch;
  // The timer fires whenever an event loop runs, including one inside a modal box, and the flag
  // remembers whether a modal widget was ever seen. Looking only after show() had returned would
  // miss a box that was already closed.
  QObject::connect(&watch, &QTimer::timeout, [&] { opened = opened || QApplication::activeModalWidget(); });
  watch.start(0);
  EXPECT_EQ(window->boxes().show(QMessageBox::Question, QStringLiteral("Wirklich?"), nullptr,
                                 QMessageBox::Yes | QMessageBox::No),
            QMessageBox::Yes);
  EXPECT_FALSE(opened);
  EXPECT_EQ(shown.title, QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(shown.text, QStringLiteral("Wirklich?"));
  EXPECT_EQ(shown.icon, QMessageBox::Question);

  // A feature's box takes the same way.
  MessageBoxes::answer_next(QMessageBox::Ok, [&](const MessageBoxes::Shown& box) { shown = box; });
  // No device is paired in this test, so the request ends in an information box instead of a ping.
  // The answer prepared above is used up by it.
  window->target().send_ping();
  EXPECT_EQ(shown.text, QStringLiteral("Kein gekoppeltes Zielgerät ausgewählt."));
  EXPECT_EQ(shown.icon, QMessageBox::Information);

  // Once quitting has begun no box opens, and a prepared answer waits for a later one.
  MessageBoxes::answer_next(QMessageBox::Yes, [&](const MessageBoxes::Shown& box) { shown = box; });
  window->quit_completely();
  // The result is NoButton and not the prepared Yes, which shows that the call returned before it
  // looked at the prepared answers.
  EXPECT_EQ(window->boxes().show(QMessageBox::Information, QStringLiteral("zu spät")), QMessageBox::NoButton);
  EXPECT_NE(shown.text, QStringLiteral("zu spät"));
  // The unused answer is held by the class and not by this window, so it would outlive the test
  // and silently answer the first box of a later one in the same process.
  MessageBoxes::clear_answers();
}

// A text from another device is set without running the rest of the event loop inside the pump's reaction.
TEST_F(Pump, SettingAReceivedClipboardTextRunsNoOtherEventsMeanwhile) {
  App* window = make_app_on_fake();
  bool ran = false;
  // A timer of zero length is due as soon as any event loop gets a turn. If apply_remote ran one,
  // for instance while setting the clipboard, the flag would already be set when the call returns.
  QTimer::singleShot(0, window, [&] { ran = true; });
  window->clipboard().apply_remote("Laptop", "vom Laptop");
  EXPECT_FALSE(ran) << "other events ran inside the reaction";
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("vom Laptop"));
  EXPECT_EQ(window->clipboard().status_text(), QStringLiteral("Zwischenablage von Laptop übernommen."));
  // The timer does fire once the loop runs. Without this check the flag could also have stayed
  // false because the timer never worked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 3000));
}

using ActivityWindow = AppFixture;

// Returns an activity window that is not among the given ones, or null when there is none. The
// windows already known must be passed in, because Qt promises no order for its top-level widgets
// and the newest cannot be told by position.
QWidget* newest_activity_window(const std::vector<QWidget*>& before) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("activity_window") &&
        std::find(before.begin(), before.end(), w) == before.end())
      return w;
  return nullptr;
}

// Collects the activity windows that exist, hidden ones included, since Qt lists a top-level
// widget until it is destroyed. A falling count therefore means that a window was deleted and not
// just closed.
std::vector<QWidget*> activity_windows() {
  std::vector<QWidget*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("activity_window")) found.push_back(w);
  return found;
}

TEST_F(ActivityWindow, EachOpeningIsAnIndependentSnapshot) {
  App* window = make_app_on_fake();
  window->log().open_window();
  QWidget* first = newest_activity_window({});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Zephyrdrop · Aktivität"));
  EXPECT_EQ(first->size(), QSize(720, 360));
  EXPECT_EQ(first->minimumSize(), QSize(560, 260));
  EXPECT_FALSE(first->isModal());
  EXPECT_EQ(first->parentWidget(), window);  // owned by the main window
  auto* first_text = first->findChild<QPlainTextEdit*>(QStringLiteral("activity_text"));
  ASSERT_NE(first_text, nullptr);
  EXPECT_TRUE(first_text->isReadOnly());
  EXPECT_EQ(first_text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(first_text->lineWrapMode(), QPlainTextEdit::WidgetWidth);

  // The line is added while the first window is open. The first must keep its single start line,
  // counted by its one line break, while the second, opened afterwards, must equal the whole log.
  window->log().add(QStringLiteral("später"));
  window->log().open_window();
  QWidget* second = newest_activity_window({first});
  ASSERT_NE(second, nullptr);
  auto* second_text = second->findChild<QPlainTextEdit*>(QStringLiteral("activity_text"));
  EXPECT_EQ(first_text->toPlainText().count(QLatin1Char('\n')), 1);
  EXPECT_FALSE(first_text->toPlainText().contains(QStringLiteral("später")));
  EXPECT_EQ(second_text->toPlainText(), log());

  auto* close = second->findChild<QPushButton*>(QStringLiteral("activity_close_button"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(shown(close->text()), QStringLiteral("Schließen"));
  QTest::mouseClick(close, Qt::LeftButton);
  // Waits for the second window to be destroyed, which may happen only in a later turn of the
  // event loop. The first stays, so closing one snapshot leaves the others alone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return activity_windows().size() == 1; }, 3000));
}

TEST_F(ActivityWindow, AnEmptyLogShowsThePlaceholder) {
  App* window = make_app_on_fake();
  // The store is overwritten directly with spaces and a line break. The placeholder must appear
  // for a log that holds nothing but white space, not only for one of length zero.
  child<QPlainTextEdit>(window, "log_text")->setPlainText(QStringLiteral("  \n "));
  window->log().open_window();
  QWidget* shown = newest_activity_window({});
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->findChild<QPlainTextEdit*>(QStringLiteral("activity_text"))->toPlainText(),
            QStringLiteral("Noch keine Aktivität."));
}

using Layout = AppFixture;

TEST_F(Layout, NamedWidgetsCarryTheirTexts) {
  App* window = make_app_on_fake();
  struct Named {
    const char* name;
    const char* text;
  };
  // The text is kept in a variable because the table below stores only a pointer to its
  // characters. A temporary string would be gone before the loop reads it.
  const std::string subtitle = platform_label(PLATFORM) + " · 0.12.2";
  const Named labels[] = {{"title_label", "Zephyrdrop"},
                          {"subtitle_label", subtitle.c_str()},
                          {"gate_heading", "Noch kein Gerät gekoppelt"},
                          {"code_caption", "Eigener Code"},
                          {"target_caption", "Zielgerät"},
                          {"send_title", "Senden"},
                          {"queue_summary_label", "Keine Dateien in der Liste."},
                          {"progress_caption", "Übertragung"},
                          {"receive_title", "Empfangen"}};
  // Object names are plain ASCII, but the visible texts hold umlauts and symbols and must be read
  // as UTF-8, or the comparison would fail on a correct label.
  for (const Named& n : labels) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(n.name));
    ASSERT_NE(label, nullptr) << n.name;
    EXPECT_EQ(label->text(), QString::fromUtf8(n.text)) << n.name;
  }
  const Named buttons[] = {{"gate_pair_button", "Gerät koppeln"},
                           {"new_code_button", "Neuer Code"},
                           {"ping_button", "🔔 Ping"},
                           {"unpair_button", "Entkoppeln"},
                           {"add_button", "Dateien hinzufügen"},
                           {"remove_button", "Entfernen"},
                           {"clear_button", "Leeren"},
                           {"received_open_button", "Öffnen"},
                           {"received_clear_button", "Leeren"}};
  for (const Named& n : buttons) {
    auto* button = window->findChild<QPushButton*>(QString::fromLatin1(n.name));
    ASSERT_NE(button, nullptr) << n.name;
    EXPECT_EQ(button->text(), QString::fromUtf8(n.text)) << n.name;
  }
  // For these widgets only the name is checked. Other tests find them by it, so renaming one in
  // the interface breaks those tests too.
  for (const char* name :
       {"content_frame", "header", "mode_host", "pairing_gate", "gate_card", "workspace", "device_card", "device_combo",
        "connection_label", "send_card", "file_area", "file_table", "drop_overlay", "transfer_progress", "send_button",
        "receive_card", "received_table", "log_text"})
    EXPECT_NE(window->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;

  auto* folder = window->findChild<QLabel*>(QStringLiteral("receive_folder_label"));
  EXPECT_TRUE(folder->text().startsWith(QStringLiteral("  ·  ")));
  // Only the end is compared, because the path starts with a temporary home folder that differs
  // from run to run. Joining the two names as a path also gives the separator of the system in
  // use.
  EXPECT_TRUE(
      folder->text().endsWith(QString::fromStdString(utf8_of(std::filesystem::path("Downloads") / "Zephyrdrop"))))
      << folder->text().toStdString();
  EXPECT_TRUE(child<QPushButton>(window, "send_button")->font().bold());
  EXPECT_EQ(child<QPushButton>(window, "send_button")->font().pointSizeF(), 10.0);
  EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("title_label"))->font().pointSizeF(), 20.0);
  // The layout gives widgets their final sizes when the window is shown, so the two measurements
  // below have to come after this. Fonts can be read before.
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(child<QFrame>(window, "gate_card")->width(), 620);
  EXPECT_EQ(child<SegmentedProgressBar>(window, "transfer_progress")->height(), 12);
}

TEST_F(Layout, TablesHaveTheirColumnsRowsAndTags) {
  App* window = make_app_on_fake();
  // What one column must look like. The width is the one the column was designed with, which for a
  // stretching column is its share and not its width on screen.
  struct Col {
    const char* heading;
    int width;
    Qt::Alignment align;
    bool stretches;
  };
  const Col files[] = {{"Datei", 270, Qt::AlignLeft, true},
                       {"Größe", 95, Qt::AlignRight, false},
                       {"Status", 150, Qt::AlignLeft, false},
                       {"Quelle", 405, Qt::AlignLeft, true}};
  const Col received[] = {{"Datei", 430, Qt::AlignLeft, true},
                          {"Größe", 95, Qt::AlignRight, false},
                          {"Von", 220, Qt::AlignLeft, true},
                          {"Zeit", 105, Qt::AlignLeft, false}};
  // Runs the same checks on both tables. The column count is asserted first because the loops
  // index four columns; a failure there leaves only this function, and the test goes on with the
  // next table.
  auto check = [](Table* table, const Col* cols) {
    ASSERT_EQ(table->columnCount(), 4);
    EXPECT_FALSE(table->rootIsDecorated());
    EXPECT_FALSE(table->isHeaderHidden());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(table->headerItem()->text(i), QString::fromUtf8(cols[i].heading));
      EXPECT_EQ(table->columns()[static_cast<std::size_t>(i)].width, cols[i].width);
      EXPECT_EQ(table->columns()[static_cast<std::size_t>(i)].stretches, cols[i].stretches);
    }
    QTreeWidgetItem* row = table->add_row(QStringLiteral("id1"), {"a", "1 B", "c", "d"});
    EXPECT_EQ(Table::row_id(row), QStringLiteral("id1"));
    EXPECT_EQ(table->find_row(QStringLiteral("id1")), row);
    // The stored value may carry a vertical alignment too, so only the horizontal part is compared
    // with the expected one.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Qt::Alignment(row->textAlignment(i)) & Qt::AlignHorizontal_Mask, cols[i].align);
    EXPECT_EQ(table->visualItemRect(row).height(), TABLE_ROW_HEIGHT);
    EXPECT_TRUE(table->header()->font().bold());
    EXPECT_EQ(table->header()->font().pointSizeF(), 9.0);
    // Deleting an item also takes it out of its tree, so the table is empty again for the checks
    // that follow.
    delete row;
  };
  check(child<Table>(window, "file_table"), files);
  check(child<Table>(window, "received_table"), received);
  EXPECT_EQ(child<Table>(window, "file_table")->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(child<Table>(window, "received_table")->selectionMode(), QAbstractItemView::SingleSelection);

  QTreeWidgetItem* row = child<Table>(window, "file_table")->add_row(QStringLiteral("x"), {"a", "b", "c", "d"});
  // The two colours are read from different columns, the last for a failed row and the first for a
  // finished one, since a tag colours the row and not one cell. Setting the second tag must also
  // replace the first.
  child<Table>(window, "file_table")->set_row_tag(row, QStringLiteral("failed"));
  EXPECT_EQ(row->foreground(3).color(), QColor(0x9d, 0x2d, 0x2d));
  child<Table>(window, "file_table")->set_row_tag(row, QStringLiteral("done"));
  EXPECT_EQ(row->foreground(0).color(), QColor(0x7a, 0x7a, 0x7a));
  EXPECT_EQ(Table::row_tag(row), QStringLiteral("done"));
}

TEST_F(Layout, StretchingColumnsTakeTheExtraWidthAndFixedOnesKeepTheirs) {
  App* window = make_app_on_fake();
  // A stored peer with an address makes the workspace the shown mode.
  window->show();
  // The workspace is brought up by hand, as no device is paired here and the window would
  // otherwise show the pairing card. The layout needs it as a member, or it would not be resized
  // with the window.
  child<QWidget>(window, "workspace")->show();
  child<QWidget>(window, "pairing_gate")->hide();
  child<QWidget>(window, "mode_host")->layout()->addWidget(child<QWidget>(window, "workspace"));
  for (int width : {1040, 1600}) {
    window->resize(width, 800);
    QTest::qWait(50);
    Table* table = child<Table>(window, "file_table");
    EXPECT_EQ(table->columnWidth(1), 95);
    EXPECT_EQ(table->columnWidth(2), 150);
    const int total = table->columnWidth(0) + table->columnWidth(1) + table->columnWidth(2) + table->columnWidth(3);
    // The columns must fill the visible width without a gap or a scroll bar, give or take a pixel
    // of rounding. With 945 pixels, for example, the fixed 95 and 150 leave 700, which the ratio
    // splits into 420 for the last column and 280 for the first.
    EXPECT_NEAR(total, table->viewport()->width(), 1) << width;
    EXPECT_GT(table->columnWidth(3), table->columnWidth(0));  // shared in the ratio 405 : 270
  }
}

TEST_F(Layout, TheSendCardAndTheReceivedListShareTheExtraHeightAndTheListKeepsThreeRows) {
  App* window = make_app_on_fake();
  window->show();
  child<QWidget>(window, "workspace")->show();
  child<QWidget>(window, "pairing_gate")->hide();
  child<QWidget>(window, "mode_host")->layout()->addWidget(child<QWidget>(window, "workspace"));
  Table* received = child<Table>(window, "received_table");
  Table* files = child<Table>(window, "file_table");
  QWidget* device_card = child<QWidget>(window, "device_card");
  struct Heights {
    int received, files, device;
  };
  // Resizes the window to a height, lets the layout settle and measures the three parts. Without
  // handling events in between, the old heights could be read.
  const auto heights_at = [&](int height) {
    window->resize(1040, height);
    QCoreApplication::processEvents();
    return Heights{received->height(), files->height(), device_card->height()};
  };
  const Heights small = heights_at(700);
  EXPECT_GE(small.received, received->rows_height(3));
  const Heights large = heights_at(1100);
  // From 700 to 1100 there are 400 extra pixels. The received list must gain more than 60 of them,
  // the file table more than the received list, and the device card none.
  EXPECT_GT(large.received, small.received + 60);
  EXPECT_GT(large.files - small.files, large.received - small.received);  // the send card takes the larger part
  EXPECT_EQ(large.device, small.device);
}

TEST_F(Layout, ADarkDesktopPaletteReachesNoWidgetAllFollowTheLightDesign) {
  QPalette dark;  // what a dark desktop theme hands the toolkit
  for (const auto& [role, color] :
       {std::pair{QPalette::Window, QColor(0x20, 0x23, 0x26)}, std::pair{QPalette::Base, QColor(0x14, 0x16, 0x18)},
        std::pair{QPalette::Button, QColor(0x29, 0x2c, 0x30)}, std::pair{QPalette::Text, QColor(0xfc, 0xfc, 0xfc)},
        std::pair{QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc)}})
    dark.setColor(role, color);
  // The palette is set for the whole application before the window is built, as a desktop theme
  // would do, so widgets that merely inherit it would come up dark.
  QApplication::setPalette(dark);
  App* window = make_app_on_fake();
#ifdef _WIN32
  // The native Windows style's standard palette is the desktop's; the light design there is Fusion's.
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  const QPalette light = fusion->standardPalette();
#else
  const QPalette light = QApplication::style()->standardPalette();
#endif
  for (const char* name : {"received_table", "file_table", "device_combo", "menu_bar", "menu_file"}) {
    SCOPED_TRACE(name);
    const QPalette seen = child<QWidget>(window, name)->palette();
    for (const QPalette::ColorRole role :
         {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::Text, QPalette::WindowText})
      EXPECT_EQ(seen.color(QPalette::Active, role), light.color(QPalette::Active, role)) << role;
  }
  // A fixed colour is checked as well. If the palette used for comparison were itself dark, the
  // loop above would still pass, but this line would not.
  EXPECT_EQ(child<QWidget>(window, "received_table")->palette().color(QPalette::Base), QColor(Qt::white));
}

using WindowPlace = AppFixture;

TEST_F(WindowPlace, TheWindowComesBackWhereItWasInAFileOfItsOwn) {
  App* window = make_app_on_fake();
  const std::string config_before = read_file(app_data_dir() / "config.json");
  window->show();
  QCoreApplication::processEvents();
  // The offscreen screen is 800 x 800: the smallest window reaches beyond it, and still is where it was put.
  window->setGeometry(30, 40, 900, 700);
  // Hiding is what writes the file, so the place has to be set before this call. The state read
  // back holds x, y, width and height, followed by whether the window was maximised.
  window->hide_to_tray();
  const std::filesystem::path file = app_data_dir() / "window.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(load_window_state(file), (WindowState{{30, 40, 900, 700}, false}));
  EXPECT_EQ(read_file(app_data_dir() / "config.json"), config_before);  // its format stays as it was
  delete app.data();

  window = make_app_on_fake();
  EXPECT_EQ(window->geometry(), QRect(30, 40, 900, 700));
  EXPECT_FALSE(log().contains(QStringLiteral("window.json")));
  // Quitting keeps the place too.
  window->setGeometry(50, 60, 910, 710);
  // The place is changed once more before quitting, so that the file can match only if the quit
  // itself saved it and not the earlier hiding.
  window->quit_completely();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 5000));
  EXPECT_EQ(load_window_state(file), (WindowState{{50, 60, 910, 710}, false}));
}

TEST_F(WindowPlace, ABrokenOrForeignFileIsIgnoredWithALogLineAndAPlaceOffTheScreensIsNotUsed) {
  // Each case is the content of one window file and what the start must make of it. A null in
  // logged means that the log must not mention the file at all.
  const struct {
    const char* name;
    std::string text;
    const char* logged;  // nothing: no line
    // Whether the stored size is used although the position is not. In the last case 950 x 720
    // meets a screen 800 wide: the width is cut to 800, then raised to the minimum of 900, and the
    // height of 720 fits, which gives 900 x 720. The other cases fall back to 1040 x 800.
    bool kept_size;
  } cases[] = {
      {"cut short", R"({"x": 30, "y": 4)", "nicht übernommen: kein gültiges JSON", false},
      {"foreign", R"({"geometry": "AdnQywADAAAAAA"})", "nicht übernommen: keine Fensterposition von Zephyrdrop", false},
      {"off every screen", R"({"x": 5000, "y": 4000, "width": 950, "height": 720, "maximized": false})", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written before the window is created, because it is read during the start. Each
    // round replaces whatever the window of the round before may have left there.
    write_file(app_data_dir() / "window.json", c.text);
    App* window = make_app_on_fake();
    if (c.logged)
      EXPECT_TRUE(log().contains(QString::fromUtf8(c.logged))) << log().toStdString();
    else
      EXPECT_FALSE(log().contains(QStringLiteral("window.json"))) << log().toStdString();
    EXPECT_NE(window->pos(), QPoint(5000, 4000));
    // The size fits the one screen there is (800 x 800), but never below the window's minimum.
    EXPECT_EQ(window->size(), c.kept_size ? QSize(900, 720) : QSize(1040, 800));
    delete app.data();
  }
}

TEST_F(WindowPlace, AMaximisedWindowKeepsItsNormalPlaceAndComesBackMaximised) {
  write_file(app_data_dir() / "window.json", R"({"x": 20, "y": 10, "width": 900, "height": 700, "maximized": true})");
  App* window = make_app_on_fake();
  EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
  window->show();
  QCoreApplication::processEvents();
  window->hide_to_tray();
  // The stored numbers are the normal place and not the size of the maximised window. Saving the
  // latter would leave nothing smaller to return to when the user ends the maximised state after a
  // restart.
  EXPECT_EQ(load_window_state(app_data_dir() / "window.json"), (WindowState{{20, 10, 900, 700}, true}));
}

// The toolkit hands a drag to the first widget under the pointer, or of its parents, that takes drops.
QWidget* drag_receiver(QWidget* widget) {
  while (widget && !widget->acceptDrops() && !widget->isWindow()) widget = widget->parentWidget();
  // The loop ends at a widget that takes drops, at a window or at nothing. It stops at a window
  // because a drag is not passed on from one window to its parent window, and a window that takes
  // no drops gives null.
  return widget && widget->acceptDrops() ? widget : nullptr;
}

TEST_F(Layout, EveryPartOfTheWindowTakesDropsForTheSendCard) {
  App* window = make_app_on_fake();
  // The send card takes what is dropped on it; the window hands the card what is dropped anywhere else.
  for (const char* name :
       {"send_card", "send_header", "file_area", "file_table", "drop_overlay", "transfer_progress", "send_button"}) {
    auto* widget = child<QWidget>(window, name);
    QWidget* receiver = drag_receiver(widget);
    EXPECT_EQ(receiver, &window->send_panel()) << name;
    // In a scroll area the pointer is over the viewport, a child widget with a drop setting of its
    // own. Checking only the outer widget would miss a viewport that keeps the drag for itself.
    if (auto* view = qobject_cast<QAbstractScrollArea*>(widget)) {
      EXPECT_EQ(drag_receiver(view->viewport()), &window->send_panel()) << name;
    }
  }
  for (const char* name : {"content_frame", "workspace", "device_card", "device_combo", "receive_card",
                           "received_table", "pairing_gate", "gate_card", "menu_bar"}) {
    auto* widget = child<QWidget>(window, name);
    EXPECT_EQ(drag_receiver(widget), window) << name;
    if (auto* view = qobject_cast<QAbstractScrollArea*>(widget)) {
      EXPECT_EQ(drag_receiver(view->viewport()), window) << name;
    }
  }
  // Nothing but the card and the window takes drags itself, so that no part of the window swallows one (the
  // activity log's store is never shown).
  QWidget* log_store = child<QWidget>(window, "log_text");
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // findChildren searches all levels but leaves out the window itself. Comparing window() drops
    // children that are windows of their own, such as menus, where the main window could not
    // receive the drag anyway.
    if (widget != &window->send_panel() && widget->window() == window && widget != log_store &&
        !log_store->isAncestorOf(widget)) {
      EXPECT_FALSE(widget->acceptDrops()) << widget->objectName().toStdString();
    }
  }
}

TEST_F(Layout, TheDropOverlayCoversTheEmptyFileTable) {
  App* window = make_app_on_fake();
  window->show();
  child<QWidget>(window, "workspace")->show();
  child<QWidget>(window, "mode_host")->layout()->addWidget(child<QWidget>(window, "workspace"));
  QTest::qWait(50);
  EXPECT_TRUE(child<QLabel>(window, "drop_overlay")->isVisible());
  EXPECT_EQ(child<QLabel>(window, "drop_overlay")->text(),
            QStringLiteral("Dateien hier ablegen\noder klicken, um auszuwählen"));
  EXPECT_EQ(child<QLabel>(window, "drop_overlay")->geometry(), child<Table>(window, "file_table")->geometry());
}

using ModeView = AppFixture;

TEST_F(ModeView, FollowsThePairedDevicesBothWays) {
  App* window = make_app();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_TRUE(child<QWidget>(window, "pairing_gate")->isVisible());
  EXPECT_FALSE(child<QWidget>(window, "workspace")->isVisible());
  EXPECT_EQ(child<QLabel>(window, "pairing_hint_label")->text(),
            QStringLiteral("Suche automatisch nach Geräten im WLAN …"));
  // The gate card sits centred at 50 % / 46 % of the pairing card's frame.
  const QRect card = child<QFrame>(window, "gate_card")->geometry();
  // QRect::center() rounds down to a whole pixel, and the added half makes up for part of that. A
  // card 620 wide that starts at 210 gives 519, so 519.5 is compared with the true middle of 520,
  // within the allowed pixel.
  EXPECT_NEAR(card.center().x() + 0.5, child<QWidget>(window, "pairing_gate")->width() * 0.50, 1.0);
  EXPECT_NEAR(card.center().y() + 0.5, child<QWidget>(window, "pairing_gate")->height() * 0.46, 1.0);

  window->services().store->add_peer(
      Peer{"11111111-2222-3333-4444-555555555555", "Handy", "tok", "phone", "android", "127.0.0.1", HTTP_PORT});
  // Nothing tells the window about the new peer. It has to notice the change in the store by
  // itself within the time limit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QWidget>(window, "workspace")->isVisible(); }, 3000));
  EXPECT_FALSE(child<QWidget>(window, "pairing_gate")->isVisible());

  // Unpairing forgets the device in the store and in the registry.
  window->services().store->remove_peer("11111111-2222-3333-4444-555555555555");
  window->services().runtime->registry().drop_seen("11111111-2222-3333-4444-555555555555");
  // This refresh takes effect before it returns, so the checks below need no wait, unlike the
  // change in the other direction above.
  window->target().refresh_devices_on_demand();
  EXPECT_TRUE(child<QWidget>(window, "pairing_gate")->isVisible());
  EXPECT_FALSE(child<QWidget>(window, "workspace")->isVisible());
}

using Menus = AppFixture;

TEST_F(Menus, HaveTheirEntriesInOrder) {
  make_app_on_fake();
  QStringList titles;
  for (QAction* a : app->menuBar()->actions()) titles << shown(a->text());
  EXPECT_EQ(titles, (QStringList{"Datei", "Geräte", "Aktionen", "Einstellungen"}));
  // A dash stands for a separator, so the grouping of the entries is checked along with their
  // order.
  EXPECT_EQ(entries(menu("Datei")), (QStringList{"Dateien hinzufügen…", "Speicherort empfangener Dateien öffnen", "-",
                                                 "Fenster ins Tray ausblenden", "Beenden"}));
  EXPECT_EQ(entries(menu("Geräte")), (QStringList{"Gerät koppeln…", "Ping an Zielgerät"}));
  EXPECT_EQ(entries(menu("Aktionen")), (QStringList{"Zwischenablage jetzt senden", "Aktivitätsprotokoll anzeigen…"}));
  EXPECT_EQ(
      entries(menu("Einstellungen")),
      (QStringList{"Zwischenablage automatisch synchronisieren", "Hintergrunddienst aktiv", "-",
                   QStringLiteral("Mit %1 starten (im Tray)").arg(QString::fromStdString(platform_label(PLATFORM)))}));
  for (const char* title : {"Datei", "Geräte", "Aktionen", "Einstellungen"})
    EXPECT_FALSE(menu(title)->isTearOffEnabled());
  EXPECT_EQ(entries(child<QMenu>(app, "tray_menu")),
            (QStringList{"Fenster öffnen", "Empfang aktiv", "Zwischenablage automatisch", "Zwischenablage jetzt senden",
                         "Ping", "Download-Ordner öffnen", "-", "Beenden"}));
  EXPECT_EQ(shown(child<QMenu>(app, "tray_menu")->defaultAction()->text()), QStringLiteral("Fenster öffnen"));
}

TEST_F(Menus, ActivityEntryOpensTheActivityWindow) {
  make_app_on_fake();
  action(menu("Aktionen"), QStringLiteral("Aktivitätsprotokoll anzeigen…"))->trigger();
  EXPECT_EQ(activity_windows().size(), 1u);
}

TEST_F(Menus, SettingsChecksAndTrayChecksShowTheSameStoredSwitches) {
  App* window = make_app();
  QAction* service = action(menu("Einstellungen"), QStringLiteral("Hintergrunddienst aktiv"));
  QAction* clipboard = action(menu("Einstellungen"), QStringLiteral("Zwischenablage automatisch synchronisieren"));
  QAction* tray_service = action(child<QMenu>(window, "tray_menu"), QStringLiteral("Empfang aktiv"));
  QAction* tray_clipboard = action(child<QMenu>(window, "tray_menu"), QStringLiteral("Zwischenablage automatisch"));
  // The tray's check marks are brought up to date when its menu is about to open. Sending that
  // signal takes the place of opening it; reading the actions without it could give stale marks.
  // The pair holds reception first, then the clipboard.
  auto tray_checks_now = [&] {
    emit child<QMenu>(window, "tray_menu")->aboutToShow();
    return std::pair{tray_service->isChecked(), tray_clipboard->isChecked()};
  };
  EXPECT_TRUE(service->isChecked());
  EXPECT_TRUE(clipboard->isChecked());
  EXPECT_EQ(tray_checks_now(), std::pair(true, true));

  // Settings menu → store → tray.
  service->trigger();
  // An entry of the settings menu changes the store within the trigger itself, so this can be read
  // at once. The tray entries further down need a wait.
  EXPECT_FALSE(window->services().store->snapshot().enabled);
  EXPECT_FALSE(service->isChecked());
  EXPECT_EQ(tray_checks_now(), std::pair(false, true));

  // Tray → store → settings menu; the tray's actions only schedule their work.
  tray_service->trigger();
  tray_clipboard->trigger();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return window->services().store->snapshot().enabled && !window->services().store->snapshot().clipboard_auto;
      },
      3000));
  EXPECT_TRUE(service->isChecked());
  EXPECT_FALSE(clipboard->isChecked());
  EXPECT_EQ(tray_checks_now(), std::pair(true, false));

  // Both switches survive a restart through config.json.
  delete app.data();
  window = make_app();
  // The entries are looked up again, because the pointers taken above belonged to the first window
  // and died with it.
  EXPECT_TRUE(action(menu("Einstellungen"), QStringLiteral("Hintergrunddienst aktiv"))->isChecked());
  EXPECT_FALSE(
      action(menu("Einstellungen"), QStringLiteral("Zwischenablage automatisch synchronisieren"))->isChecked());
}

using Tray = AppFixture;

TEST_F(Tray, IconIsTheBlueSquareWithTheWhiteFieldAndTheArrow) {
  const QImage image = tray_icon_image();
  ASSERT_EQ(image.size(), QSize(64, 64));
  const QColor blue(23, 105, 224, 255);
  struct Pixel {
    int x, y;
    QColor color;
  };
  // The points lie in the transparent corners, on the blue square, in the white field and on the
  // arrow. The corners are compared including their transparency, so an opaque black there would
  // fail.
  const Pixel pixels[] = {{0, 0, QColor(0, 0, 0, 0)}, {63, 63, QColor(0, 0, 0, 0)}, {32, 10, blue}, {8, 32, blue},
                          {18, 44, Qt::white},        {45, 22, Qt::white},          {32, 38, blue}, {32, 28, blue},
                          {40, 40, Qt::white},        {5, 7, QColor(0, 0, 0, 0)}};
  for (const Pixel& p : pixels) EXPECT_EQ(image.pixelColor(p.x, p.y), p.color) << p.x << "," << p.y;
}

TEST_F(Tray, WithoutATrayAreaClosingMinimisesAndSaysSoOnce) {
  // A precondition, not a result. With a tray area, closing would be free to hide the window, and
  // the checks below would not apply.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
  App* window = make_app();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->close();
  QCoreApplication::processEvents();
  // With no tray icon to bring it back, a hidden window would be out of the user's reach, so it
  // has to stay in the window list as minimised.
  EXPECT_FALSE(window->isHidden());
  EXPECT_TRUE(window->isMinimized());
  window->showNormal();
  // The window was restored first, so this is a second full closing. The count of one then shows
  // that the hint was not repeated.
  window->close();
  EXPECT_EQ(log().count(QStringLiteral("Kein Infobereich für das Tray-Symbol gefunden")), 1);
  EXPECT_FALSE(app.isNull());  // closing never ends the program
}

TEST_F(Tray, QuitStopsEverythingOnceAndDestroysTheWindow) {
  App* window = make_app();
  // A copy of the shared pointer keeps the runtime alive, so that its state can be asked while the
  // window that also holds it is going away.
  std::shared_ptr<Runtime> runtime = window->services().runtime;
  action(menu("Datei"), QStringLiteral("Beenden"))->trigger();
  window->quit_completely();  // a second request while quitting does nothing
  EXPECT_TRUE(runtime->stopping());
  EXPECT_FALSE(window->tray().icon()->isVisible());
  // A late request to show the window, such as one from the tray, must not bring it back once
  // quitting has begun.
  window->show_window();
  EXPECT_FALSE(window->isVisible());
  // The window is destroyed only when the event loop runs again, which is why the checks above
  // could still use it. From here on the pointer must not be touched.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
}

}  // namespace
}  // namespace zd::test
