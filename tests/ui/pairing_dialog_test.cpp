// The pairing dialog on the real App: opening, layout and input grab, the device list with "NEU" and the id
// suffix, the selection across refreshes, the search by address, pairing in both directions and every box.
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/labels.h"
#include "device_helpers.h"
#include "service/service_node.h"
#include "storage/config_store.h"
#include "ui/tables.h"

namespace zd::test {
namespace {

// The platform a device of this process (a Node) names: this build's own.
QString own_platform() { return QString::fromStdString(platform_label(PLATFORM)); }

// The second device runs on the same machine as the window, which answers at HTTP_PORT, so it
// needs a port of its own. A test that searches for it by address must first point the probe here
// with set_probe_port().
constexpr std::uint16_t SECOND_PORT = 18765;

// Opens the dialog as a user would and reaches its widgets by object name. answer_next_box() takes
// the place of the person who closes a message box, so it has to be called before the action that
// brings the box up.
class PairDialogTest : public AppFixture {
 protected:
  // Uses a window the test has already made, so devices can be announced before the dialog first
  // lists them; without one it makes the app. The checks are EXPECT, because gtest's ASSERT cannot
  // be used in a function that returns a value.
  App* open() {
    App* window = app ? app.data() : make_app();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(child<QPushButton>(window, "gate_pair_button"), Qt::LeftButton);
    EXPECT_TRUE(window->pairing().dialog());
    return window;
  }
  QDialog* dialog() const { return app->pairing().dialog(); }
  template <typename W>
  W* in_dialog(const char* name) const {
    // dialog() is null once the dialog is closed and a reopened one has to be looked up again, so
    // the lookup is made on each call. A missing widget is reported by name and comes back as
    // null.
    W* widget = dialog() ? dialog()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QComboBox* combo() const { return in_dialog<QComboBox>("pair_dialog_combo"); }
  void click(const char* name) { QTest::mouseClick(in_dialog<QPushButton>(name), Qt::LeftButton); }
  void type(const char* name, const QString& text) {
    QLineEdit* entry = in_dialog<QLineEdit>(name);
    entry->clear();
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii)
      QTest::keyClicks(entry, text);
    else
      entry->insert(text);  // the test library types ASCII only; this is what pasting does
  }
  // Clicks a dialog button that leads to a box, answers the box and returns what it showed.
  std::shared_ptr<SeenBox> click_expecting_box(const char* name) {
    // The answer is arranged before the click, since the box can open while the click is still
    // being handled and a modal box would then hold up the test.
    auto seen = answer_next_box();
    click(name);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000)) << "no box after " << name;
    return seen;
  }
  // Waits for the error box that the pump shows for a worker's failure.
  std::shared_ptr<SeenBox> wait_for_error_box(const std::shared_ptr<SeenBox>& seen) {
    // The caller gets `seen` from answer_next_box() before it starts the work. The wait is longer
    // than for a box that answers a click directly, because the request has to fail first and its
    // failure has to reach the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 8000)) << "no error box";
    return seen;
  }
};

// Checks the dialog as it first appears: modality, fixed size, place, texts and order of rows. It
// then opens the dialog a second time and expects the same object with its list unchanged.
TEST_F(PairDialogTest, OpensOnceWithItsGridPlacedAndHoldsTheMainWindowsInput) {
  App* window = open();
  QDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Gerät koppeln"));
  EXPECT_EQ(d->parentWidget(), window);  // transient for the main window
  // The grab holds the main window only; the tray (tray_xvfb_test) keeps working.
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  // WindowModal names the kind of grab; this shows that the grab is really in force.
  // ClosingForgetsTheListAndKeepsTheTexts checks that it ends again.
  EXPECT_EQ(QApplication::activeModalWidget(), d);
  EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "the dialog must not be resizable";

  // Placement relative to the main window's content.
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  // The dialog is centred across the window but sits a third of the way down the spare height, and
  // at least 30 px in from the corner. A window 1000 px wide with a dialog of 500 gives (1000 -
  // 500) / 2 = 250; at 540 the result would be 20, so 30 applies.
  EXPECT_EQ(d->pos().x(), origin.x() + std::max(30, (window->width() - d->width()) / 2));
  EXPECT_EQ(d->pos().y(), origin.y() + std::max(30, (window->height() - d->height()) / 3));

  // Texts and the order of the rows from top to bottom.
  QStringList labels;
  // findChildren() says nothing about where a label is on the screen, so the texts are checked for
  // presence here and the order of the rows is checked by position further down.
  for (QLabel* label : d->findChildren<QLabel*>()) labels << shown(label->text());
  for (const char* text : {"Gerät koppeln", "Verfügbare Geräte", "IP direkt", "Code", "Eigener Kopplungscode"})
    EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
  EXPECT_EQ(shown(in_dialog<QPushButton>("pair_refresh_button")->text()), QStringLiteral("Aktualisieren"));
  EXPECT_EQ(shown(in_dialog<QPushButton>("pair_find_button")->text()), QStringLiteral("Finden"));
  EXPECT_EQ(shown(in_dialog<QPushButton>("pair_button")->text()), QStringLiteral("Koppeln"));
  EXPECT_EQ(in_dialog<QPushButton>("pair_button")->property("zdStyle").toString(), QStringLiteral("Primary"));
  EXPECT_EQ(shown(in_dialog<QPushButton>("pair_new_code_button")->text()), QStringLiteral("Neuer Code"));
  EXPECT_EQ(shown(in_dialog<QPushButton>("pair_close_button")->text()), QStringLiteral("Schließen"));
  // A widget's own y() counts from its direct parent, and the rows may sit in nested containers.
  // Mapping to the dialog gives positions that can be compared.
  auto y = [d](QWidget* w) { return w->mapTo(d, QPoint(0, 0)).y(); };
  EXPECT_LT(y(combo()), y(in_dialog<QLineEdit>("manual_ip_entry")));
  EXPECT_LT(y(in_dialog<QLineEdit>("manual_ip_entry")), y(in_dialog<QLineEdit>("code_entry")));
  EXPECT_LT(y(in_dialog<QLineEdit>("code_entry")), y(in_dialog<QLabel>("pair_own_code_label")));
  EXPECT_LT(y(in_dialog<QLabel>("pair_own_code_label")), y(in_dialog<QPushButton>("pair_close_button")));
  // The code entry keeps its own width; the address entry fills its column like the chooser.
  EXPECT_LT(in_dialog<QLineEdit>("code_entry")->width(), in_dialog<QLineEdit>("manual_ip_entry")->width());
  // The label is compared with the code the service holds at this moment, so a dialog showing a
  // stale copy would fail.
  EXPECT_EQ(in_dialog<QLabel>("pair_own_code_label")->text(),
            QString::fromStdString(window->services().runtime->pair_codes().current().code));

  // Opening again (the menu entry) keeps the one dialog, its list and its selection.
  announce(window, "aaaaaaaa-0000-4000-8000-000000000001", "Tablet", "android", "192.168.1.20");
  // Puts the announced tablet into the list at once, without waiting for the periodic refresh, so
  // that there is an entry to lose if the second opening rebuilt the dialog.
  window->pairing().refresh_devices();
  const QStringList before = choices(combo());
  window->pairing().open();
  EXPECT_EQ(dialog(), d);
  // dialog() returning the same pointer would not reveal a second dialog left beside it, so the
  // window's children are counted too.
  EXPECT_EQ(window->findChildren<QDialog*>(QStringLiteral("pair_dialog")).size(), 1);
  EXPECT_EQ(choices(combo()), before);
}

// Follows how a label is built from name, platform and address, and when "NEU" or the end of the
// id is added to tell similar devices apart.
TEST_F(PairDialogTest, ListsUnpairedDevicesWithNewMarkerAndIdSuffix) {
  App* window = make_app();
  // Three phones of one name and platform: the last heard is "NEU"; two share every part of their label.
  announce(window, "11111111-0000-4000-8000-00000000a001", "Handy", "android", "192.168.178.57");
  announce(window, "11111111-0000-4000-8000-00000000a002", "Handy", "android", "192.168.178.57");
  announce(window, "11111111-0000-4000-8000-00000000a003", "Handy", "android", "192.168.178.58");
  // Heard after the phones, yet listed without "NEU": the marker tells devices of one name and
  // platform apart, and anna has no namesake.
  announce(window, "22222222-0000-4000-8000-00000000b001", "anna", "linux", "10.0.0.5");
  // Paired devices are not offered.
  store_peer(window, "33333333-0000-4000-8000-00000000c001", "Büro", "windows", "192.168.178.9");
  announce(window, "33333333-0000-4000-8000-00000000c001", "Büro", "windows", "192.168.178.9");
  open();
  // The sort ignores case: by character code "Handy" would come before "anna". a001 and a002 agree
  // in name, platform and address, so the second gets the last six characters of its id, 00a002.
  // a003 was the last phone heard and carries "NEU", which together with its address makes its
  // label unique.
  EXPECT_EQ(choices(combo()), (QStringList{
                                  QStringLiteral("anna · Linux · 10.0.0.5"),
                                  QStringLiteral("Handy · Android · 192.168.178.57"),
                                  QStringLiteral("Handy · Android · 192.168.178.57 · 00a002"),
                                  QStringLiteral("Handy · Android · NEU · 192.168.178.58"),
                              }));
  EXPECT_EQ(combo()->currentText(), QStringLiteral("anna · Linux · 10.0.0.5"));
  // The choice has to lead back to a device id, since a label can change while the device stays
  // the same.
  ASSERT_TRUE(window->pairing().selected_candidate().has_value());
  EXPECT_EQ(window->pairing().selected_candidate()->device_id, "22222222-0000-4000-8000-00000000b001");

  // The first of the group is heard again: it becomes the new one.
  announce(window, "11111111-0000-4000-8000-00000000a001", "Handy", "android", "192.168.178.57");
  window->pairing().refresh_devices();
  // mid(1) leaves out anna. With "NEU" on a001 its label differs from that of a002, so the suffix
  // 00a002 is no longer needed. The rows keep their order, so being new does not move a device up.
  EXPECT_EQ(choices(combo()).mid(1), (QStringList{
                                         QStringLiteral("Handy · Android · NEU · 192.168.178.57"),
                                         QStringLiteral("Handy · Android · 192.168.178.57"),
                                         QStringLiteral("Handy · Android · 192.168.178.58"),
                                     }));
}

// The choice belongs to the device id, not to the row or the text. The manual clock lets the 30 s
// of silence pass without waiting for them.
TEST_F(PairDialogTest, SelectionFollowsTheDeviceAcrossRefreshes) {
  App* window = make_app_on_manual_clock();
  const std::string anna = "22222222-0000-4000-8000-00000000b001";
  const std::string berta = "22222222-0000-4000-8000-00000000b002";
  announce(window, anna, "Anna", "linux", "10.0.0.5");
  announce(window, berta, "Berta", "windows", "10.0.0.6");
  open();
  // Row 1 is Berta. Row 0 is what a fresh list selects, so starting from there would not show
  // whether the choice is really kept.
  choose(combo(), 1);
  EXPECT_EQ(window->pairing().chooser().value()->get(), QStringLiteral("Berta · Windows · 10.0.0.6"));

  // A new address changes the label, not the choice; the periodic refresh picks it up by itself.
  announce(window, berta, "Berta", "windows", "10.0.0.66");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return combo()->currentText() == QStringLiteral("Berta · Windows · 10.0.0.66"); }, 3000));
  EXPECT_EQ(window->pairing().selected_candidate()->device_id, berta);

  // Not heard from for more than 30 s: the choice moves to the first entry, then to nothing.
  pass_time(window, 31);
  // The clock has moved on by 31 s for both devices. Anna is heard again and counts as present;
  // Berta stays silent, passes the 30 s and drops out at the refresh.
  announce(window, anna, "Anna", "linux", "10.0.0.5");
  window->pairing().refresh_devices();
  EXPECT_EQ(choices(combo()), QStringList{QStringLiteral("Anna · Linux · 10.0.0.5")});
  EXPECT_EQ(combo()->currentText(), QStringLiteral("Anna · Linux · 10.0.0.5"));
  // Anna was last heard right after the first jump, so this second one puts her over the limit too
  // and the list becomes empty.
  pass_time(window, 31);
  window->pairing().refresh_devices();
  EXPECT_EQ(combo()->count(), 0);
  // The chooser's text has to go along with the list; otherwise it would still name a device that
  // can no longer be chosen.
  EXPECT_EQ(window->pairing().chooser().value()->get(), QString());
  EXPECT_FALSE(window->pairing().selected_candidate().has_value());
}

// The dialog's state falls into two parts: the device list and its selection end with the dialog,
// while the address and code entries live on in the pairing object and fill the next dialog.
TEST_F(PairDialogTest, ClosingForgetsTheListAndKeepsTheTexts) {
  App* window = make_app();
  announce(window, "22222222-0000-4000-8000-00000000b001", "Anna", "linux", "10.0.0.5");
  announce(window, "22222222-0000-4000-8000-00000000b002", "Berta", "linux", "10.0.0.6");
  open();
  // Berta is chosen here so that finding Anna selected after reopening proves that the old choice
  // was dropped.
  choose(combo(), 1);
  type("manual_ip_entry", QStringLiteral("10.0.0.9"));
  type("code_entry", QStringLiteral("12 34"));
  click("pair_close_button");
  EXPECT_FALSE(window->pairing().dialog());
  EXPECT_TRUE(window->pairing().chooser().labels().isEmpty());
  EXPECT_EQ(window->pairing().chooser().value()->get(), QString());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the grab ends with the dialog";

  // Nothing is announced again: the devices are still known, and the dialog fills its list from
  // them when it opens.
  open();
  EXPECT_EQ(in_dialog<QLineEdit>("manual_ip_entry")->text(), QStringLiteral("10.0.0.9"));
  EXPECT_EQ(in_dialog<QLineEdit>("code_entry")->text(), QStringLiteral("12 34"));
  EXPECT_EQ(combo()->currentText(), QStringLiteral("Anna · Linux · 10.0.0.5"));

  // The window manager's close request (here: Escape) takes the same way.
  QTest::keyClick(dialog(), Qt::Key_Escape);
  EXPECT_FALSE(window->pairing().dialog());
  EXPECT_TRUE(window->pairing().chooser().labels().isEmpty());
}

// An address that fails the check leads to the information box straight away. The status text
// shows that no probe began.
TEST_F(PairDialogTest, FindRefusesEverythingButAPrivateDottedIpv4) {
  open();
  // A marker text. A probe that starts replaces it with "Prüfe … …", as the next test shows, so
  // finding it unchanged means nothing was sent.
  app->status().set(QStringLiteral("vorher"));
  for (const char* text :
       {"192.168.001.10", "100.64.0.1", "8.8.8.8", "::1", "fe80::1", "", "192.168.1", "192.168.1.256", "10.0.0.1x",
        "10.0.0.1.2", "1O.0.0.1", "192.168.1.-1", "+10.0.0.1", "١٠.0.0.1"}) {
    SCOPED_TRACE(text);
    type("manual_ip_entry", QString::fromUtf8(text));
    auto seen = click_expecting_box("pair_find_button");
    EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_EQ(seen->text, QStringLiteral("Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."));
    EXPECT_EQ(app->status().get(), QStringLiteral("vorher")) << "no request is started";
  }
}

TEST_F(PairDialogTest, FindingThisProgramItselfFailsWithTheProbesMessage) {
  open();
  // The blanks around the address are dropped, as the status text below shows. The probe port is
  // left as it is, so the request reaches this very window, which is no valid answer for a device
  // to pair with.
  type("manual_ip_entry", QStringLiteral("  127.0.0.1 "));
  auto seen = answer_next_box();
  click("pair_find_button");
  // Read between the click and the box, which is why click_expecting_box() is not used here: it
  // would return only after the box had been shown.
  EXPECT_EQ(app->status().get(), QStringLiteral("Prüfe 127.0.0.1 …"));
  wait_for_error_box(seen);
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  EXPECT_EQ(seen->text, QStringLiteral("Direkte Verbindung fehlgeschlagen: Ungültige Geräteantwort."));
  // The leading bracket and the line break tie the text to the end of one log line, so a message
  // with something added before or after it would not match.
  EXPECT_TRUE(log().contains(QStringLiteral("] Direkte Verbindung fehlgeschlagen: Ungültige Geräteantwort.\n")));
  EXPECT_TRUE(app->pairing().dialog()) << "the dialog stays open";
}

// The whole way of a first pairing: find by address, fail with a wrong code, succeed with the
// right one, and arrive in the workspace. The device is a real second service in this process.
TEST_F(PairDialogTest, FindSelectsTheFoundDeviceAndPairingWithItSwitchesToTheWorkspace) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  other.start();
  other.set_code("482913");
  App* window = make_app();
  window->pairing().set_probe_port(SECOND_PORT);
  // Gives the list an entry that is selected on opening, so the search has to move the selection
  // and not merely fill an empty list.
  announce(window, "22222222-0000-4000-8000-00000000b001", "Anna", "linux", "10.0.0.5");
  open();
  EXPECT_TRUE(child<QWidget>(window, "pairing_gate")->isVisible());

  type("manual_ip_entry", QStringLiteral("127.0.0.1"));
  click("pair_find_button");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->status().get() == QStringLiteral("Gefunden: Werkbank · %1").arg(own_platform()); }, 8000));
  EXPECT_EQ(combo()->currentText(), QStringLiteral("Werkbank · %1 · 127.0.0.1").arg(own_platform()));

  // A wrong code: the box, and the dialog and its entries stay.
  type("code_entry", QStringLiteral("000000"));
  auto wrong = answer_next_box();
  click("pair_button");
  wait_for_error_box(wrong);
  EXPECT_EQ(wrong->text, QStringLiteral("Kopplung fehlgeschlagen: Kopplungscode falsch oder abgelaufen."));
  EXPECT_TRUE(window->pairing().dialog());
  EXPECT_EQ(in_dialog<QLineEdit>("code_entry")->text(), QStringLiteral("000000"));
  // A refused attempt must not leave a half-made pair behind.
  EXPECT_FALSE(window->services().store->peer(other.id()).has_value());

  // Blanks and hyphens between the digits fall away.
  type("code_entry", QStringLiteral("48 29-13"));
  click("pair_button");
  // The request runs in the background, and the dialog closes once it has succeeded. The checks
  // below depend on that and must not come earlier.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->pairing().dialog(); }, 8000));
  // The used code is cleared, while the address stays for the next time the dialog opens.
  EXPECT_EQ(window->pairing().code()->get(), QString());
  EXPECT_EQ(window->pairing().manual_ip()->get(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(window->status().get(), QStringLiteral("Gekoppelt mit Werkbank"));
  EXPECT_TRUE(log().contains(QStringLiteral("] Kopplung erfolgreich: Werkbank\n")));
  EXPECT_TRUE(window->pairing().chooser().labels().isEmpty());
  // Both sides hold the pair, and the window shows the workspace with the new device chosen.
  ASSERT_TRUE(window->services().store->peer(other.id()).has_value());
  // Pairing is mutual: the other device must have stored this window's id as well, or it would not
  // know the window later.
  EXPECT_TRUE(other.store->peer(window->services().store->identity().device_id).has_value());
  EXPECT_TRUE(child<QWidget>(window, "workspace")->isVisible());
  EXPECT_FALSE(child<QWidget>(window, "pairing_gate")->isVisible());
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Werkbank · %1 · 127.0.0.1").arg(own_platform()));
  EXPECT_EQ(child<QLabel>(window, "status_label")->text(), QStringLiteral("Gekoppelt mit Werkbank"));
}

TEST_F(PairDialogTest, FindingAPairedDeviceLeavesListAndSelectionAlone) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  other.start();
  App* window = make_app();
  window->pairing().set_probe_port(SECOND_PORT);
  // Stored with exactly the address and port at which the probe will find it. A differing port
  // would make it a moved device, which the next test expects to be offered.
  store_peer(window, other.id(), "Werkbank", "linux", "127.0.0.1", SECOND_PORT);
  announce(window, "22222222-0000-4000-8000-00000000b001", "Anna", "linux", "10.0.0.5");
  announce(window, "22222222-0000-4000-8000-00000000b002", "Berta", "linux", "10.0.0.6");
  window->show();
  window->pairing().open();
  // Berta is chosen because a rebuilt list would fall back to Anna in row 0, which the last check
  // would notice.
  choose(combo(), 1);
  type("manual_ip_entry", QStringLiteral("127.0.0.1"));
  click("pair_find_button");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->status().get() == QStringLiteral("Gefunden: Werkbank · %1").arg(own_platform()); }, 8000));
  // pair_probe_done was posted before the found text, so the pump has handled it already.
  EXPECT_EQ(choices(combo()),
            (QStringList{QStringLiteral("Anna · Linux · 10.0.0.5"), QStringLiteral("Berta · Linux · 10.0.0.6")}));
  EXPECT_EQ(combo()->currentText(), QStringLiteral("Berta · Linux · 10.0.0.6"));
}

// A paired device that moved: found at its new address, it is offered there, and pairing it again with its code
// goes there and moves it, although its stored address answers no more.
TEST_F(PairDialogTest, APairedDeviceFoundAtANewAddressIsPairedThere) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  other.start();
  other.set_code("305117");
  App* window = make_app();
  window->pairing().set_probe_port(SECOND_PORT);
  // 18776, while the device listens on 18765. The IP is the same in both cases, so the port alone
  // makes this a new address.
  const int gone = SECOND_PORT + 11;  // nothing listens there
  store_peer(window, other.id(), "Werkbank", std::string(PLATFORM), "127.0.0.1", gone);
  window->show();
  window->pairing().open();
  // The stored device is paired and has not been found elsewhere yet, so there is nothing to
  // offer.
  EXPECT_TRUE(choices(combo()).isEmpty());
  type("manual_ip_entry", QStringLiteral("127.0.0.1"));
  click("pair_find_button");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->status().get() == QStringLiteral("Gefunden: Werkbank · %1").arg(own_platform()); }, 8000));
  const QString label =
      QStringLiteral("Werkbank · %1 · gekoppelt, neue Adresse · 127.0.0.1:%2").arg(own_platform()).arg(SECOND_PORT);
  EXPECT_EQ(choices(combo()), QStringList{label});
  EXPECT_EQ(combo()->currentText(), label);

  type("code_entry", QStringLiteral("305117"));
  click("pair_button");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->pairing().dialog(); }, 8000));
  EXPECT_EQ(window->status().get(), QStringLiteral("Gekoppelt mit Werkbank"));
  // The existing entry has to take over the new port, 18765 in place of 18776, or later requests
  // would still go to the dead one.
  const std::optional<Peer> stored = window->services().store->peer(other.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ip, "127.0.0.1");
  EXPECT_EQ(stored->port, SECOND_PORT);
}

TEST_F(PairDialogTest, PairBoxesCheckTheDeviceBeforeTheCode) {
  App* window = open();
  struct Case {
    const char* code;
    bool with_device;
    const char* box;
  };
  // The order counts: the cases without a device come first, because an announced device stays in
  // the list. "12" is wrong on both counts and gets the message about the device, which shows what
  // is checked first. "12 34 5" is five digits once the blanks are gone, and the last case has six
  // digits that are not ASCII.
  const Case cases[] = {
      {"12", false, "Kein verfügbares Zielgerät ausgewählt."},
      {"123456", false, "Kein verfügbares Zielgerät ausgewählt."},
      {"12345", true, "Gib den sechsstelligen Code des Zielgeräts ein."},
      {"1234567", true, "Gib den sechsstelligen Code des Zielgeräts ein."},
      {"12 34 5", true, "Gib den sechsstelligen Code des Zielgeräts ein."},
      {"", true, "Gib den sechsstelligen Code des Zielgeräts ein."},
      {"١٢٣٤٥٦", true, "Gib den sechsstelligen Code des Zielgeräts ein."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Runs once, at the first case that needs a device; from then on the list has Anna in it,
    // selected as its first entry.
    if (c.with_device && combo()->count() == 0) {
      announce(window, "22222222-0000-4000-8000-00000000b001", "Anna", "linux", "10.0.0.5");
      window->pairing().refresh_devices();
    }
    type("code_entry", QString::fromUtf8(c.code));
    auto seen = click_expecting_box("pair_button");
    EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_EQ(seen->text, QString::fromUtf8(c.box));
  }
}

// A new code has to reach both labels, the one in the dialog and the one on the pairing card, and
// the service has to refuse the old one from then on.
TEST_F(PairDialogTest, NewCodeShowsEverywhereAndRetiresTheOldOne) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  other.start();
  App* window = open();
  const std::string old_code = window->services().runtime->pair_codes().current().code;
  click("pair_new_code_button");
  const std::string new_code = window->services().runtime->pair_codes().current().code;
  ASSERT_NE(new_code, old_code);
  EXPECT_EQ(in_dialog<QLabel>("pair_own_code_label")->text(), QString::fromStdString(new_code));
  EXPECT_EQ(child<QLabel>(window, "own_code_label")->text(), QString::fromStdString(new_code));

  // This window as the other device would have discovered it; the pairing request is sent to this
  // address.
  SeenDevice me;
  me.device_id = window->services().store->identity().device_id;
  me.ip = "127.0.0.1";
  me.port = HTTP_PORT;
  // The retired code is refused with the same words as a mistyped one.
  EXPECT_EQ(failure_of([&] { other.rt->client().pair(me, old_code); }), "Kopplungscode falsch oder abgelaufen.");
}

// Both choosers are refreshed every 800 ms; an open drop-down keeps its highlighted row, and Down + Return
// chooses from the keyboard.
TEST_F(PairDialogTest, ChoosersKeepAnOpenListAndTakeTheKeyboard) {
  App* window = make_app();
  // The PCs are stored as paired and announced, so they appear in the window's target chooser; the
  // phones are announced but not paired, so they appear in the dialog. That gives both choosers
  // three rows.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    store_peer(window, "aaaaaaaa-0000-4000-8000-00000000000" + n, "PC " + n, "linux", "10.0.1." + n);
    announce(window, "aaaaaaaa-0000-4000-8000-00000000000" + n, "PC " + n, "linux", "10.0.1." + n);
    announce(window, "bbbbbbbb-0000-4000-8000-00000000000" + n, "Handy " + n, "android", "10.0.2." + n);
  }
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->target().refresh_devices_on_demand();
  window->pairing().open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));

  struct Case {
    const char* label;
    // A function, so the widget is looked up when its case runs and through the right helper: one
    // chooser belongs to the main window, the other to the dialog.
    std::function<QComboBox*()> combo;
    TextVar* var;
    const char* second;
  };
  const Case cases[] = {
      {"target chooser", [&] { return child<QComboBox>(window, "device_combo"); }, window->target().chooser().value(),
       "PC 2 · Linux · 10.0.1.2"},
      {"pairing dialog", [&] { return combo(); }, window->pairing().chooser().value(), "Handy 2 · Android · 10.0.2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QComboBox* chooser = c.combo();
    ASSERT_EQ(chooser->count(), 3);
    ASSERT_EQ(chooser->currentIndex(), 0);
    // Opened by a call and not by a click, since the dialog is open and holds the main window's
    // input, where the first chooser sits.
    chooser->showPopup();
    QAbstractItemView* list = chooser->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 3000));
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    // Refreshes on demand and by the timer, with nothing changed.
    window->target().refresh_devices_on_demand();
    window->pairing().refresh_devices();
    // Longer than the 800 ms between two periodic refreshes, so at least one of them falls into
    // the time the list is open.
    QTest::qWait(1000);
    EXPECT_TRUE(list->isVisible()) << "the open list was closed";
    EXPECT_EQ(list->currentIndex().row(), 1) << "the highlight moved";
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 3000));
    EXPECT_EQ(c.var->get(), QString::fromUtf8(c.second));
    // The refresh after the choice would bring the first row back if the choice had been made in
    // the widget alone and not in the variable behind it.
    window->target().refresh_devices_on_demand();
    EXPECT_EQ(chooser->currentText(), QString::fromUtf8(c.second)) << "the choice did not hold";
  }
  ASSERT_TRUE(window->pairing().selected_candidate().has_value());
  // Ids are compared as well as texts: row 1 is the device made with i = 2, so its id ends in 2 in
  // both choosers.
  EXPECT_EQ(window->pairing().selected_candidate()->device_id, "bbbbbbbb-0000-4000-8000-000000000002");
  ASSERT_TRUE(window->target().selected_device().has_value());
  EXPECT_EQ(window->target().selected_device()->device_id, "aaaaaaaa-0000-4000-8000-000000000002");
}

// Enter in an entry does what the button of its row does.
TEST_F(PairDialogTest, EnterInTheEntriesPairsAndFinds) {
  open();
  struct Case {
    const char* entry;
    const char* text;
    Qt::Key key;
    const char* box;
  };
  const Case cases[] = {
      {"code_entry", "123456", Qt::Key_Return, "Kein verfügbares Zielgerät ausgewählt."},
      {"code_entry", "123456", Qt::Key_Enter, "Kein verfügbares Zielgerät ausgewählt."},
      {"manual_ip_entry", "8.8.8.8", Qt::Key_Return, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    type(c.entry, QString::fromUtf8(c.text));
    auto seen = answer_next_box();
    QTest::keyClick(in_dialog<QLineEdit>(c.entry), c.key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000)) << "Enter did nothing";
    EXPECT_EQ(seen->text, QString::fromUtf8(c.box));
    EXPECT_TRUE(app->pairing().dialog()) << "the dialog stays open";
  }
  // With a device chosen, Enter sends the pairing request: its failure comes back as the error box.
  announce(app, "22222222-0000-4000-8000-00000000b001", "Anna", "linux", "127.0.0.1", 18799);
  // Anna is now listed and selected, with an address on this machine where the connection is
  // refused. The device check therefore passes, and the request itself has to fail.
  app->pairing().refresh_devices();
  type("code_entry", QStringLiteral("123456"));
  auto failed = answer_next_box();
  QTest::keyClick(in_dialog<QLineEdit>("code_entry"), Qt::Key_Return);
  wait_for_error_box(failed);
  // The system's failure in German.
  EXPECT_EQ(
      failed->text,
      QStringLiteral("Kopplung fehlgeschlagen: Verbindung zu 127.0.0.1:18799 fehlgeschlagen: Verbindung abgelehnt."));
}

// Ten wrong codes lock the own code: the pairing card and the dialog say so beside it, in the error colour, until
// "Neuer Code" makes a new one; the program never renews it by itself.
TEST_F(PairDialogTest, ALockedCodeIsShownAsLockedUntilANewOneIsMade) {
  // Not started, because this device has nothing to answer; only its client is used, to send the
  // codes to the window.
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  App* window = open();
  const std::string code = window->services().runtime->pair_codes().current().code;
  const QString locked = QStringLiteral("Code gesperrt (zu viele Fehlversuche) – „Neuer Code“ erzeugt einen neuen.");
  QLabel* card_note = child<QLabel>(window, "own_code_note_label");
  QLabel* dialog_note = in_dialog<QLabel>("pair_own_code_note_label");
  EXPECT_FALSE(card_note->isVisible());
  EXPECT_FALSE(dialog_note->isVisible());

  SeenDevice me;
  me.device_id = window->services().store->identity().device_id;
  me.ip = "127.0.0.1";
  me.port = HTTP_PORT;
  // Guards against the rare case that the window's own code is 000000: the "wrong" code would then
  // be right and the first attempt would pair.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 9; ++i) EXPECT_THROW(other.rt->client().pair(me, wrong), std::exception);
  // Gives the window time to handle whatever the nine attempts brought about. Checked at once, the
  // note would be hidden even if it were about to appear.
  QTest::qWait(300);
  EXPECT_FALSE(card_note->isVisible()) << "nine wrong codes do not lock";
  // The tenth attempt fails for the sender like the nine before it; the lock becomes visible on
  // this side, through the note.
  EXPECT_THROW(other.rt->client().pair(me, wrong), std::exception);

  ASSERT_TRUE(QTest::qWaitFor([&] { return card_note->isVisible(); }, 3000));
  for (QLabel* note : {card_note, dialog_note}) {
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), locked);
    EXPECT_TRUE(note->styleSheet().contains(QStringLiteral("#a2282d"))) << note->styleSheet().toStdString();
  }
  // Right under the code on the card, beside it in the dialog; whole, not cut off by the card or the dialog.
  EXPECT_GT(card_note->mapTo(window, QPoint(0, 0)).y(),
            child<QLabel>(window, "own_code_label")->mapTo(window, QPoint(0, 0)).y());
  QLabel* dialog_code = in_dialog<QLabel>("pair_own_code_label");
  EXPECT_GT(dialog_note->mapTo(dialog(), QPoint(0, 0)).x(), dialog_code->mapTo(dialog(), QPoint(0, 0)).x());
  const std::vector<std::pair<QLabel*, QWidget*>> inside = {{card_note, child<QFrame>(window, "gate_card")},
                                                            {dialog_note, dialog()}};
  for (const auto& [note, frame] : inside) {
    // The note's rectangle in the coordinates of the card or dialog around it, so that contains()
    // compares like with like.
    const QRect area(note->mapTo(frame, QPoint(0, 0)), note->size());
    EXPECT_TRUE(frame->rect().contains(area)) << note->objectName().toStdString();
    // A note that wraps may be narrower than its size hint, and its height decides whether the
    // text fits. One that does not wrap needs the full hinted width.
    EXPECT_GE(note->width(), note->wordWrap() ? 1 : note->sizeHint().width()) << note->objectName().toStdString();
    // The layout may settle a moment after the note appears, hence the wait. `note = note` makes a
    // plain variable out of the structured binding, which a lambda cannot capture directly before
    // C++20.
    EXPECT_TRUE(QTest::qWaitFor([note = note] { return note->height() >= note->heightForWidth(note->width()); }, 2000))
        << note->objectName().toStdString() << " is cut off: " << note->height() << " px";
  }
  // The locked code stays as it is; the right code no longer pairs.
  QTest::qWait(1000);
  EXPECT_EQ(window->services().runtime->pair_codes().current().code, code);
  EXPECT_EQ(child<QLabel>(window, "own_code_label")->text(), QString::fromStdString(code));
  // Even the right code is refused now, and in the same words as a wrong one, so the sender does
  // not learn that it had been right.
  EXPECT_EQ(failure_of([&] { other.rt->client().pair(me, code); }), "Kopplungscode falsch oder abgelaufen.");

  click("pair_new_code_button");
  EXPECT_NE(window->services().runtime->pair_codes().current().code, code);
  QTest::qWait(300);  // the pump handles the new code's event as well
  EXPECT_FALSE(card_note->isVisible());
  EXPECT_FALSE(dialog_note->isVisible());
  // The text is emptied too, not just hidden, so the old message cannot turn up when the note is
  // shown again.
  EXPECT_EQ(window->own_code().note()->get(), QString());
}

// Screen readers name every field of the dialog and the main window, and see the activity window as a window.
TEST_F(PairDialogTest, FieldsTablesAndChoosersHaveAccessibleNames) {
  App* window = open();
  auto name_of = [](QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
  };
  const std::vector<std::pair<QWidget*, const char*>> named = {
      {combo(), "Verfügbare Geräte"},
      {in_dialog<QLineEdit>("manual_ip_entry"), "IP direkt"},
      {in_dialog<QLineEdit>("code_entry"), "Code"},
      {child<QComboBox>(window, "device_combo"), "Zielgerät"},
      {static_cast<QWidget*>(child<Table>(window, "file_table")), "Dateien zum Senden"},
      {static_cast<QWidget*>(child<Table>(window, "received_table")), "Empfangene Dateien"},
  };
  for (const auto& [widget, name] : named) {
    SCOPED_TRACE(name);
    // A helper that finds no widget returns null; stopping here keeps the name lookup from working
    // on it.
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(name_of(widget), QString::fromUtf8(name));
  }

  window->pairing().close();
  window->log().open_window();
  // The activity window is a window of its own on the screen but still a child object of the main
  // window, which is how it is found here.
  auto* activity = window->findChild<QWidget*>(QStringLiteral("activity_window"));
  ASSERT_NE(activity, nullptr);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(activity);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Window);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Zephyrdrop · Aktivität"));
  EXPECT_EQ(name_of(activity->findChild<QWidget*>(QStringLiteral("activity_text"))),
            QStringLiteral("Aktivitätsprotokoll"));
  activity->close();
}

// Pairing started on the other device: the window changes to the workspace at its next periodic refresh.
TEST_F(PairDialogTest, PairingFromTheOtherSideSwitchesToTheWorkspace) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", SECOND_PORT);
  other.start();
  App* window = make_app();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_TRUE(child<QWidget>(window, "pairing_gate")->isVisible());
  SeenDevice me;
  me.device_id = window->services().store->identity().device_id;
  me.ip = "127.0.0.1";
  me.port = HTTP_PORT;
  // The other device uses the code this window shows at the moment. A refusal would be thrown as
  // an exception and fail the test here.
  other.rt->client().pair(me, window->services().runtime->pair_codes().current().code);
  // The test does not ask for a refresh. The switch has to come from the window's own timer, which
  // needs the event loop that qWaitFor() keeps running.
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QWidget>(window, "workspace")->isVisible(); }, 5000));
  EXPECT_FALSE(child<QWidget>(window, "pairing_gate")->isVisible());
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Werkbank · %1 · 127.0.0.1").arg(own_platform()));
}

}  // namespace
}  // namespace zd::test

namespace zd::test {
namespace {
// Quitting while the dialog still holds the window's input must take down both, without waiting
// for the dialog to be closed first.
TEST_F(PairDialogTest, QuittingWithTheDialogOpenEndsCleanly) {
  App* window = open();
  ASSERT_TRUE(window->pairing().dialog());
  // A QPointer becomes null when its object is destroyed, so the end of the dialog can be checked
  // without touching freed memory.
  QPointer<QDialog> d = window->pairing().dialog();
  window->quit_completely();
  // The window is not expected to be gone when quit_completely() returns, so the event loop runs
  // until it is. From here on the plain pointer `window` must not be used.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  EXPECT_TRUE(d.isNull());
}
}  // namespace
}  // namespace zd::test
