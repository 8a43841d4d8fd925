// The target device on the real App: the chooser and its selection, the connection badge, the send button's
// rule and colours, the clean-up of stale duplicates, the reachability hint and unpairing.
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "device_helpers.h"
#include "ui/device_chooser.h"
#include "service/service_node.h"
#include "storage/config_store.h"

namespace zd::test {
namespace {

// Drives a real App window through its target() part and reads the outcome back from the widgets,
// the peer store, config.json, the registry and the log. A typical test starts the window, stores
// and announces peers, lets refresh_devices_on_demand() fill the chooser, and calls
// update_destination_labels() to redraw badge and buttons before it checks them. Table tests build
// a fresh window per row and delete it at the row's end. Where a real network answer matters, a
// second node listens on port 18765 on the same machine. The order of foreground changes,
// refreshes and injected verdicts matters, because a later step can undo what an earlier one set.
const std::string PHONE = "11111111-0000-4000-8000-00000000a001";
const std::string LAPTOP = "22222222-0000-4000-8000-00000000b001";

// Renders the widget and takes the pixel two steps in from the top left corner, which shows the
// fill and not the text. QColor::name() gives lower-case "#rrggbb", so expected colours must be
// written that way.
QString background_of(QWidget* widget) { return widget->grab().toImage().pixelColor(2, 2).name(); }

// The helpers work on the fixture's `app`, so start() has to run before paired_online() or
// add_entry().
class TargetTest : public AppFixture {
 protected:
  // Returns only once the window is exposed, since later checks ask isVisible() and grab pixels.
  // It uses EXPECT because the ASSERT macros return without a value and do not compile in a
  // function that returns a pointer.
  App* start(bool manual_clock = false) {
    App* window = manual_clock ? make_app_on_manual_clock() : make_app();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
  // Pairing and being heard are two separate facts: store_peer() puts the device in the store,
  // announce() makes it seen. Tests that need just one of them call that helper directly.
  void paired_online(const std::string& id, const std::string& name, const std::string& platform,
                     const std::string& ip) {
    store_peer(app, id, name, platform, ip);
    announce(app, id, name, platform, ip);
  }
  std::filesystem::path config_file() const { return settings_dir_in(home) / "config.json"; }
  // An entry of the send list in `state`, whose file is gone unless `exists`.
  void add_entry(EntryState state, bool exists = true) {
    // The counter gives file-1.bin, file-2.bin and so on within one test, so a path is not added
    // twice and the count of 1 expected below can hold.
    const auto path = home / ("file-" + std::to_string(++files_) + ".bin");
    write_file(path, "data");
    zd::SendList& list = app->send_panel().list();
    ASSERT_EQ(list.add_paths({path.string()}).added, 1);
    // New entries go to the end of the list, so back() is the one just added; its state is then
    // forced without a transfer.
    list.apply_status(list.entries().back().item_id, state, {});
    // Comes last: the file has to exist while the list takes the path, and vanishes only
    // afterwards, as when a user deletes a file that is already listed.
    if (!exists) std::filesystem::remove(path);
  }
  // The reachability check's verdict on the phone, as its worker reports it.
  static void hint(App* w, bool reachable) {
    // Calls the handler directly, so no worker or network is involved. The verdict carries the
    // phone's id because one about a device other than the target does not change
    // target_reachable().
    w->target().on_preflight_hint(ev::PreflightHint{reachable, PHONE, "Handy"});
  }
  int files_ = 0;
};

// Each row changes one thing about the same start, a phone that is paired, online and chosen. The
// last row changes nothing and shows that start itself.
TEST_F(TargetTest, BadgeShowsTheChosenDevicesState) {
  struct Row {
    const char* name;
    std::function<void(App*)> setup;
    const char* text;
    const char* background;
    const char* foreground;
    const char* send_text;
  };
  // Two rows differ only in the token: a "not paired" answer to "token-" + PHONE turns the badge
  // to "Nicht gekoppelt", while the same answer to an earlier token leaves it at "Verbunden". The
  // button keeps the phone's name as long as the store holds the peer, and falls back to "An Gerät
  // senden" once it is removed.
  const std::vector<Row> rows = {
      {"nothing chosen", [](App* w) { w->target().chooser().value()->set({}); }, "○ Kein Ziel", "#f1f3f5", "#6a737d",
       "An Gerät senden"},
      {"chosen but no longer paired",
       [](App* w) {
         // Only the store loses the phone; the chooser's value stays. That is what separates this
         // state from "nothing chosen", where the value itself is empty.
         w->services().store->remove_peer(PHONE);
         announce(w, PHONE, "Handy", "android", "192.168.178.40");
       },
       "○ Nicht gekoppelt", "#fff4d6", "#845c00", "An Gerät senden"},
      {"answered its token with \"not paired\"",
       [](App* w) { w->services().runtime->registry().note_pairing_answer(PHONE, "token-" + PHONE, true); },
       "○ Nicht gekoppelt", "#fff4d6", "#845c00", "An Handy senden"},
      {"refused a token of an earlier pairing",
       [](App* w) { w->services().runtime->registry().note_pairing_answer(PHONE, "an earlier token", true); },
       "● Verbunden", "#e7f5ec", "#1e6c39", "An Handy senden"},
      {"not heard from for 31 s", [](App* w) { pass_time(w, 31); }, "● Nicht erreichbar", "#fdebec", "#a2282d",
       "An Handy senden"},
      {"the last hint failed", [](App* w) { hint(w, false); }, "● Nicht erreichbar", "#fdebec", "#a2282d",
       "An Handy senden"},
      {"online", [](App*) {}, "● Verbunden", "#e7f5ec", "#1e6c39", "An Handy senden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With the manual clock, pass_time() can move 31 s ahead without the test waiting that long.
    App* window = start(/*manual_clock=*/true);
    // Has to come before row.setup(): leaving the foreground also discards the last verdict, so
    // done later it would wipe out the failed hint of that row.
    window->target().set_foreground(false);
    paired_online(PHONE, "Handy", "android", "192.168.178.40");
    window->target().refresh_devices_on_demand();
    // Stops the test if the phone is not the chosen device, since the rows would then be checked
    // against the wrong start.
    ASSERT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
              QStringLiteral("Handy · Android · 192.168.178.40"));
    row.setup(window);
    // The setups change data only, so the labels are redrawn here instead of waiting for the
    // periodic refresh.
    window->target().update_destination_labels();
    EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QString::fromUtf8(row.text));
    EXPECT_EQ(background_of(child<QLabel>(window, "connection_label")), QString::fromUtf8(row.background));
    // The text colour is read from the style sheet, because the pixels of a drawn letter are
    // blended with the background and do not give the plain colour.
    EXPECT_TRUE(child<QLabel>(window, "connection_label")
                    ->styleSheet()
                    .contains(QStringLiteral("color: %1;").arg(row.foreground)))
        << child<QLabel>(window, "connection_label")->styleSheet().toStdString();
    EXPECT_EQ(child<QPushButton>(window, "send_button")->text(), QString::fromUtf8(row.send_text));
    EXPECT_EQ(child<QPushButton>(window, "ping_button")->text(), QStringLiteral("🔔 Ping"));
    delete app.data();
  }
}

// The button needs four things at once: no running transfer, at least one pending or failed entry
// whose file still exists, a target, and no failed hint. The cases take these away in turn.
TEST_F(TargetTest, SendButtonNeedsIdleSendableEntriesATargetAndAPassedHint) {
  struct Case {
    const char* name;
    std::vector<std::pair<EntryState, bool>> entries;  // state, file exists
    bool sending;
    bool reachable;
    // Needs two devices, because a single paired one counts as the target even when nothing is
    // chosen.
    bool second_device_without_choice;
    bool enabled;
  };
  // One usable entry is enough: with a pending entry whose file is gone and a failed one whose
  // file is there, the button is enabled. Done and sending entries do not count even though their
  // files exist.
  const std::vector<Case> cases = {
      {"pending entry", {{EntryState::pending, true}}, false, true, false, true},
      {"failed entry is sent again", {{EntryState::failed, true}}, false, true, false, true},
      {"empty list", {}, false, true, false, false},
      {"only done and sending entries",
       {{EntryState::done, true}, {EntryState::sending, true}},
       false,
       true,
       false,
       false},
      {"pending entry whose file is gone", {{EntryState::pending, false}}, false, true, false, false},
      {"one of two still there", {{EntryState::pending, false}, {EntryState::failed, true}}, false, true, false, true},
      {"transfer running", {{EntryState::pending, true}}, true, true, false, false},
      {"hint failed", {{EntryState::pending, true}}, false, false, false, false},
      {"two paired devices, none chosen", {{EntryState::pending, true}}, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App* window = start();
    window->target().set_foreground(false);  // no hint worker changes the verdict meanwhile
    paired_online(PHONE, "Handy", "android", "192.168.178.40");
    if (c.second_device_without_choice) paired_online(LAPTOP, "Laptop", "linux", "192.168.178.41");
    window->target().refresh_devices_on_demand();
    // Comes after the refresh, which selects a device by itself when it fills the chooser and
    // would otherwise leave the phone chosen.
    if (c.second_device_without_choice) window->target().chooser().value()->set({});
    for (const auto& [state, exists] : c.entries) add_entry(state, exists);
    // Only sets the running state; nothing is sent. The entry stays pending, so the running
    // transfer alone is what disables the button in that case.
    window->send_panel().set_running(c.sending);
    if (!c.reachable) hint(window, false);
    window->target().update_destination_labels();
    EXPECT_EQ(child<QPushButton>(window, "send_button")->isEnabled(), c.enabled);
    // The disabled button has its own fill, so a button that is disabled but still painted as
    // active fails here.
    EXPECT_EQ(background_of(child<QPushButton>(window, "send_button")),
              c.enabled ? QStringLiteral("#1f6feb") : QStringLiteral("#95a5c6"));
    // Unpairing asks only for a target. It stays enabled with an empty list, during a transfer and
    // after a failed hint, and is off only when two devices are paired and none is chosen.
    EXPECT_EQ(child<QPushButton>(window, "unpair_button")->isEnabled(), !c.second_device_without_choice);
    delete app.data();
  }
}

TEST_F(TargetTest, ASinglePairedDeviceIsTheTargetEvenWithoutAChoice) {
  App* window = start();
  window->target().set_foreground(false);
  paired_online(PHONE, "Handy", "android", "192.168.178.40");
  window->target().refresh_devices_on_demand();
  window->target().chooser().value()->set({});
  add_entry(EntryState::pending);
  window->target().update_destination_labels();
  // selected_device() follows the chooser strictly, while selected_paired_device() falls back to
  // the only paired device. Badge and button text follow the first and show no target; whether the
  // send and unpair buttons are enabled follows the second.
  EXPECT_FALSE(window->target().selected_device().has_value());
  ASSERT_TRUE(window->target().selected_paired_device().has_value());
  EXPECT_EQ(window->target().selected_paired_device()->device_id, PHONE);
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("○ Kein Ziel"));
  EXPECT_EQ(child<QPushButton>(window, "send_button")->text(), QStringLiteral("An Gerät senden"));
  EXPECT_TRUE(child<QPushButton>(window, "send_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "unpair_button")->isEnabled());
}

TEST_F(TargetTest, ChooserListsPairedDevicesAndTheChoiceFollowsTheDevice) {
  App* window = start();
  paired_online(PHONE, "Handy", "android", "192.168.178.40");
  paired_online(LAPTOP, "Laptop", "linux", "192.168.178.41");
  announce(window, "33333333-0000-4000-8000-00000000c001", "Fremd", "windows", "192.168.178.42");  // not paired
  window->target().refresh_devices_on_demand();
  EXPECT_EQ(choices(child<QComboBox>(window, "device_combo")),
            (QStringList{QStringLiteral("Handy · Android · 192.168.178.40"),
                         QStringLiteral("Laptop · Linux · 192.168.178.41")}));
  // Nothing was chosen yet, so the refresh itself has selected the first entry.
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Handy · Android · 192.168.178.40"));
  choose(child<QComboBox>(window, "device_combo"), 1);
  EXPECT_EQ(child<QPushButton>(window, "send_button")->text(), QStringLiteral("An Laptop senden"));
  EXPECT_EQ(window->target().selected_paired_device()->device_id, LAPTOP);

  // The laptop moves to another address (a request with its token came from there); the periodic refresh keeps
  // it chosen under its new label.
  window->services().store->update_peer_endpoint(LAPTOP, "192.168.178.77", HTTP_PORT);
  // No refresh is called here on purpose: the wait runs the event loop until the window's own
  // periodic refresh has rebuilt the list, for at most 3 s.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return child<QComboBox>(window, "device_combo")->currentText() ==
               QStringLiteral("Laptop · Linux · 192.168.178.77");
      },
      3000));
  // Compared by id, because the label the user picked no longer exists after the move. A selection
  // kept by label or text would be lost here.
  EXPECT_EQ(window->target().selected_device()->device_id, LAPTOP);
}

TEST_F(TargetTest, TargetHeardAtAnUnconfirmedAddressIsPointedOutAndStaysWhereItWas) {
  App* window = start();
  paired_online(PHONE, "Handy", "android", "192.168.178.40");
  window->target().refresh_devices_on_demand();
  // isHidden() asks for the label's own state, so it would not be satisfied merely because a
  // parent is invisible.
  EXPECT_TRUE(child<QLabel>(window, "address_hint_label")->isHidden());

  // Same id and name, other address. The announcement brings no token, so it changes neither the
  // stored address nor the entry in the chooser, only the hint.
  announce(window, PHONE, "Handy", "android", "192.168.178.66");
  window->target().refresh_devices_on_demand();
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Handy · Android · 192.168.178.40"));
  EXPECT_TRUE(child<QLabel>(window, "address_hint_label")->isVisible());
  EXPECT_TRUE(
      child<QLabel>(window, "address_hint_label")->toolTip().startsWith(QStringLiteral("Die Adresse wird übernommen")));
  EXPECT_EQ(child<QLabel>(window, "address_hint_label")->text(),
            QStringLiteral("Unter neuer, unbestätigter Adresse 192.168.178.66 gesehen · dorthin wird nichts gesendet"));

  // Once a request with the token comes from there, the address is the stored one and the hint goes.
  window->services().store->update_peer_endpoint(PHONE, "192.168.178.66", HTTP_PORT);
  window->target().refresh_devices_on_demand();
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Handy · Android · 192.168.178.66"));
  EXPECT_TRUE(child<QLabel>(window, "address_hint_label")->isHidden());
}

TEST_F(TargetTest, StaleDuplicatesOfAPairedDeviceAreForgottenWhenExactlyOneIsAlive) {
  // Ids are handled as plain text here, so the letters in the last group do no harm and make the
  // stale id easy to spot in a failure message.
  const std::string old_id = "11111111-0000-4000-8000-0000000old01";
  struct Case {
    const char* name;
    bool new_online;
    bool old_online;
    bool old_removed;
  };
  // A stale twin shares name, platform and address but has another id. Only one twin being heard
  // shows which of them is outdated; with none or both heard there is nothing to decide by, so
  // both are kept.
  const Case cases[] = {
      {"one alive, one silent", true, false, true},
      {"both silent", false, false, false},
      {"both alive", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App* window = start();
    store_peer(window, PHONE, "Handy", "android", "192.168.178.40");
    store_peer(window, old_id, "Handy", "android", "192.168.178.40");
    if (c.new_online) announce(window, PHONE, "Handy", "android", "192.168.178.40");
    if (c.old_online) announce(window, old_id, "Handy", "android", "192.168.178.40");
    // A device of the same name elsewhere is no duplicate.
    paired_online(LAPTOP, "Handy", "android", "192.168.178.99");
    // The watch ends with the case's window: where all cases share one process, as under Wine, a watch left
    // running would answer the boxes of later tests.
    auto box = answer_next_box_with(QMessageBox::Ok, {}, window);
    // The clean-up happens within this refresh, so its results can be checked right after it
    // without waiting.
    window->target().refresh_devices_on_demand();
    // The device has to go from three places: the store, the settings file and the registry. Left
    // in one of them, it could come back into a list or return at the next start.
    EXPECT_EQ(window->services().store->peer(old_id).has_value(), !c.old_removed) << "store";
    EXPECT_EQ(read_file(config_file()).find(old_id) == std::string::npos, c.old_removed) << "config.json";
    const auto listed = window->services().runtime->registry().visible_devices();
    const bool old_listed =
        std::any_of(listed.begin(), listed.end(), [&](const SeenDevice& d) { return d.device_id == old_id; });
    EXPECT_EQ(old_listed, !c.old_removed) << "registry";
    EXPECT_TRUE(window->services().store->peer(PHONE).has_value());
    EXPECT_TRUE(window->services().store->peer(LAPTOP).has_value());
    if (c.old_removed) {
      EXPECT_EQ(choices(child<QComboBox>(window, "device_combo")),
                (QStringList{QStringLiteral("Handy · Android · 192.168.178.40"),
                             QStringLiteral("Handy · Android · 192.168.178.99")}));
    } else {
      // Both stay; the later one in the list carries the end of its id.
      const QStringList labels = choices(child<QComboBox>(window, "device_combo"));
      // Three entries: the two twins, and the device of the same name at the other address.
      ASSERT_EQ(labels.size(), 3);
      EXPECT_EQ(labels.count(QStringLiteral("Handy · Android · 192.168.178.40")), 1);
      // The ending is the last six characters of the id, "0old01" for the stale one or "00a001"
      // for the phone. Which of them is listed later is left open, so either is accepted.
      EXPECT_TRUE(labels.contains(QStringLiteral("Handy · Android · 192.168.178.40 · ") +
                                  QString::fromStdString(old_id).right(6)) ||
                  labels.contains(QStringLiteral("Handy · Android · 192.168.178.40 · ") +
                                  QString::fromStdString(PHONE).right(6)));
    }
    // Gives a box that was only queued the chance to open before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->seen) << "the clean-up shows nothing";
    // The one line break belongs to a line that does not come from the clean-up, so a second one
    // would mean that it logged something.
    EXPECT_EQ(log().count(QLatin1Char('\n')), 1) << "the clean-up writes no log line";
    delete app.data();
  }
}

TEST_F(TargetTest, UnpairingForgetsTheDeviceAndTheLastOneBringsThePairingCardBack) {
  App* window = start();
  paired_online(PHONE, "Handy", "android", "192.168.178.40");
  paired_online(LAPTOP, "Laptop", "linux", "192.168.178.41");
  window->target().refresh_devices_on_demand();
  ASSERT_TRUE(child<QWidget>(window, "workspace")->isVisible());
  choose(child<QComboBox>(window, "device_combo"), 1);

  // The answer has to be prepared before the click: the box opens and is answered within it, which
  // is why the checks below follow without a wait.
  auto box = answer_next_box_with(QMessageBox::Yes);
  QTest::mouseClick(child<QPushButton>(window, "unpair_button"), Qt::LeftButton);
  EXPECT_TRUE(box->seen);
  EXPECT_FALSE(window->services().store->peer(LAPTOP).has_value());
  EXPECT_EQ(read_file(config_file()).find(LAPTOP), std::string::npos);
  const auto listed = window->services().runtime->registry().visible_devices();
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const SeenDevice& d) { return d.device_id == LAPTOP; }));
  EXPECT_TRUE(log().endsWith(QStringLiteral("] Entkoppelt: Laptop\n")));
  EXPECT_EQ(child<QLabel>(window, "status_label")->text(), QStringLiteral("Entkoppelt: Laptop"));
  // The removed laptop was the chosen device, so the selection has to move on to the one that is
  // left instead of staying on an id that no longer exists.
  EXPECT_EQ(choices(child<QComboBox>(window, "device_combo")),
            QStringList{QStringLiteral("Handy · Android · 192.168.178.40")});
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->currentText(),
            QStringLiteral("Handy · Android · 192.168.178.40"));
  EXPECT_TRUE(child<QWidget>(window, "workspace")->isVisible());

  box = answer_next_box_with(QMessageBox::Yes);
  QTest::mouseClick(child<QPushButton>(window, "unpair_button"), Qt::LeftButton);
  EXPECT_TRUE(box->seen);
  EXPECT_TRUE(child<QWidget>(window, "pairing_gate")->isVisible());
  EXPECT_FALSE(child<QWidget>(window, "workspace")->isVisible());
  EXPECT_EQ(child<QComboBox>(window, "device_combo")->count(), 0);
  // The stored choice is emptied too, not just the visible list; otherwise the id of the forgotten
  // device would remain as the target.
  EXPECT_EQ(window->target().chooser().value()->get(), QString());
  EXPECT_FALSE(window->services().store->has_peers());

  // With nothing chosen, nothing happens and nothing is asked.
  const QString before = log();
  box = answer_next_box_with(QMessageBox::Yes, {}, window);
  // Called directly, so that the method's own check for a missing target is tested and not the
  // state of the button.
  window->target().unpair_selected();
  QCoreApplication::processEvents();
  EXPECT_EQ(log(), before);
  EXPECT_FALSE(box->seen);
}

// The other side of the pair, a desktop on its own port, which knows the window under the same token.
struct OtherDesktop {
  // Takes the running window because each side must know the other: the window stores and hears
  // the node, and the node stores the window under the id read from the window's identity. The
  // node is started first, so it can already answer when it is announced.
  OtherDesktop(App* window, std::uint16_t port) : node("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", port) {
    node.start();
    window_id = window->services().store->identity().device_id;
    store_peer(window, node.id(), "Werkbank", "linux", "127.0.0.1", port);
    announce(window, node.id(), "Werkbank", "linux", "127.0.0.1", port);
    // The token is built from the node's id, not the window's, since both sides have to hold the
    // same one for a pair. The port is the window's HTTP_PORT, while the window keeps the node's
    // own port.
    node.store->add_peer(Peer{window_id, "Laptop", "token-" + node.id(), "desktop", "linux", "127.0.0.1", HTTP_PORT});
  }
  Node node;
  std::string window_id;
};

TEST_F(TargetTest, UnpairingAsksInAWindowModalBoxAndTellsTheOtherDesktop) {
  App* window = start();
  OtherDesktop other(window, 18765);
  window->target().refresh_devices_on_demand();
  ASSERT_EQ(child<QComboBox>(window, "device_combo")->currentText(), QStringLiteral("Werkbank · Linux · 127.0.0.1"));

  // "No" keeps everything as it was, here and there.
  bool window_modal = false;
  // The callback runs while the box is open. Modality and parent have to be read there, since
  // activeModalWidget() no longer gives the box once it is closed.
  auto box = answer_next_box_with(QMessageBox::No, [&] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    window_modal = shown && shown->windowModality() == Qt::WindowModal && shown->parentWidget() &&
                   shown->parentWidget()->window() == window && shown->isVisible();
  });
  QTest::mouseClick(child<QPushButton>(window, "unpair_button"), Qt::LeftButton);
  ASSERT_TRUE(box->seen);
  EXPECT_TRUE(window_modal);
  EXPECT_EQ(box->icon, QMessageBox::Question);
  EXPECT_EQ(box->title, QStringLiteral("Zephyrdrop"));
  EXPECT_TRUE(box->text.startsWith(QStringLiteral("Kopplung mit Werkbank aufheben?"))) << box->text.toStdString();
  EXPECT_TRUE(window->services().store->peer(other.node.id()).has_value());
  EXPECT_FALSE(log().contains(QStringLiteral("Entkoppelt")));

  // "Yes" forgets the pair here, and the other desktop, told with the pair's token, forgets it too.
  box = answer_next_box_with(QMessageBox::Yes);
  QTest::mouseClick(child<QPushButton>(window, "unpair_button"), Qt::LeftButton);
  ASSERT_TRUE(box->seen);
  EXPECT_FALSE(window->services().store->peer(other.node.id()).has_value());
  EXPECT_TRUE(log().endsWith(QStringLiteral("] Entkoppelt: Werkbank\n")));
  // The window forgets the pair at once, but the notice travels over the network, so the other
  // store is polled for up to 10 s.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !other.node.store->peer(other.window_id).has_value(); }, 10000))
      << "the other desktop was not told";
  const auto logs = other.node.logs();
  // The sender appears as "Laptop", the name under which the node stored the window.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Laptop hat die Kopplung aufgehoben."), logs.end());
}

TEST_F(TargetTest, ANoticeFromTheOtherDesktopBringsThePairingCardBack) {
  App* window = start();
  // A port other than 0 means that the window's server is listening. Without this wait the notice
  // below could be sent before there is anyone to receive it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->services().runtime->http_port() != 0; }, 10000));
  OtherDesktop other(window, 18765);
  window->target().refresh_devices_on_demand();
  ASSERT_TRUE(child<QWidget>(window, "workspace")->isVisible());
  // Copied before the removal, because the notice still needs the address and token of the entry
  // that is about to go.
  const std::optional<Peer> window_peer = other.node.store->peer(other.window_id);
  ASSERT_TRUE(window_peer);
  other.node.store->remove_peer(other.window_id);
  // Over the wire to the window's own server, as the other window's "Entkoppeln" sends it.
  EXPECT_TRUE(other.node.rt->client().notify_unpaired(*window_peer));
  // The store is already changed when the call returns, so this needs no wait. The card, log and
  // status line follow through the event loop and are therefore polled.
  EXPECT_FALSE(window->services().store->peer(other.node.id()).has_value());
  EXPECT_TRUE(QTest::qWaitFor([&] { return child<QWidget>(window, "pairing_gate")->isVisible(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return log().endsWith(QStringLiteral("] Werkbank hat die Kopplung aufgehoben.\n")); }, 5000))
      << log().toStdString();
  EXPECT_EQ(child<QLabel>(window, "status_label")->text(), QStringLiteral("Werkbank hat die Kopplung aufgehoben."));
}

TEST_F(TargetTest, ADeviceThatAnswersNotPairedIsShownSoAndOfferedAPairingButKept) {
  App* window = start();
  OtherDesktop other(window, 18765);
  // The other side forgot the pair without telling (an older program, or a reset settings file).
  other.node.store->remove_peer(other.window_id);
  window->target().refresh_devices_on_demand();
  window->target().update_destination_labels();
  // The node has already forgotten the pair, but the window has not been in touch with it since,
  // so it still goes by its own store and the announcement.
  ASSERT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("● Verbunden"));

  auto failure = answer_next_box_with(QMessageBox::Ok, {}, window);
  window->target().send_ping();
  // The ping's failure arrives later, unlike the question before unpairing, so the box has to be
  // waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return failure->seen; }, 10000));
  EXPECT_EQ(failure->text, QStringLiteral("Ping fehlgeschlagen: Gerät ist nicht gekoppelt."));
  window->target().update_destination_labels();
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("○ Nicht gekoppelt"));
  EXPECT_TRUE(child<QLabel>(window, "address_hint_label")->isVisible());
  EXPECT_TRUE(child<QLabel>(window, "address_hint_label")->toolTip().startsWith(QStringLiteral("Das Gerät hat")));
  EXPECT_EQ(child<QLabel>(window, "address_hint_label")->text(),
            QStringLiteral("Werkbank kennt diese Kopplung nicht mehr · über „Gerät koppeln…“ neu koppeln"));
  // That word alone deletes nothing: anyone at that address could have said it.
  EXPECT_TRUE(window->services().store->peer(other.node.id()).has_value());
  // The pairing dialog offers it for a new pairing.
  const auto offered = pair_choices(window->services().runtime->registry().visible_devices());
  // The device is still stored as paired and is offered all the same, with its special state
  // written into the label.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].label, QStringLiteral("Werkbank · Linux · dort nicht mehr gekoppelt · 127.0.0.1"));

  // Paired again, the new token is known there, and the badge says so.
  other.node.store->add_peer(Peer{other.window_id, "Laptop", "token-new", "desktop", "linux", "127.0.0.1", HTTP_PORT});
  window->services().store->add_peer(
      Peer{other.node.id(), "Werkbank", "token-new", "desktop", "linux", "127.0.0.1", 18765});
  // No new ping is needed: the refusal was noted for the old token, and with "token-new" in the
  // store it no longer applies.
  window->target().update_destination_labels();
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("● Verbunden"));
}

TEST_F(TargetTest, ReachabilityHintDecidesTheSendButtonWhileFocusedAndSomethingWaits) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", 18765);
  other.start();
  App* window = start();
  store_peer(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  announce(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  window->target().refresh_devices_on_demand();
  add_entry(EntryState::pending);
  window->target().set_foreground(true);
  // First makes sure that the tick really started a check, since otherwise the wait would end at
  // once and the old verdict would be tested. The wait also runs the event loop, which delivers
  // the worker's result.
  auto wait_for_hint = [&] {
    EXPECT_TRUE(window->target().check_running());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->target().check_running(); }, 8000));
  };

  window->target().preflight_hint_tick();
  wait_for_hint();
  EXPECT_TRUE(window->target().target_reachable());
  EXPECT_TRUE(child<QPushButton>(window, "send_button")->isEnabled());

  // The stored address no longer answers.
  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  window->target().preflight_hint_tick();
  wait_for_hint();
  EXPECT_FALSE(window->target().target_reachable());
  EXPECT_FALSE(child<QPushButton>(window, "send_button")->isEnabled());
  EXPECT_EQ(window->status().get(), QStringLiteral("Zielgerät derzeit nicht erreichbar: Werkbank"));
  window->target().update_destination_labels();
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("● Nicht erreichbar"));

  // A verdict about another device only frees the next hint.
  window->target().preflight_hint_tick();
  ASSERT_TRUE(window->target().check_running());
  // Stands in for a late result about a device that was the target before. It says reachable, yet
  // target_reachable() stays false; only the running mark is cleared.
  window->target().on_preflight_hint(ev::PreflightHint{true, "someone-else", "Fremd"});
  EXPECT_FALSE(window->target().check_running());
  EXPECT_FALSE(window->target().target_reachable());
  // The check's own verdict (still "not reachable") comes in before the next step.
  QTest::qWait(500);
  // The real check is still under way although check_running() is already false. Its result has to
  // be handled before the focus is taken away, or it could arrive afterwards and set the target to
  // unreachable again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->services().events->size() == 0; }, 3000));
  QCoreApplication::processEvents();

  // Without the focus no hint is taken, and the last verdict no longer counts.
  window->target().set_foreground(false);
  window->target().preflight_hint_tick();
  EXPECT_FALSE(window->target().check_running());
  // The address still does not answer, but without current knowledge the target counts as
  // reachable, so an old failure does not block the button.
  EXPECT_TRUE(window->target().target_reachable());
  EXPECT_TRUE(child<QPushButton>(window, "send_button")->isEnabled());
}

// The hint's text goes when the badge shows the target connected again, and a run's final text outlives hints.
TEST_F(TargetTest, HintTextGoesWhenConnectedAndLeavesTheRunsFinalText) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", 18765);
  other.start();
  App* window = start();
  store_peer(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  announce(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  window->target().refresh_devices_on_demand();
  add_entry(EntryState::pending);
  window->target().set_foreground(true);
  // Runs one check to its end. Afterwards the verdict has been handled, so status line and button
  // can be read.
  auto hint = [&] {
    window->target().preflight_hint_tick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->target().check_running(); }, 8000));
  };
  const QString unreachable = QStringLiteral("Zielgerät derzeit nicht erreichbar: Werkbank");

  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  hint();
  EXPECT_EQ(window->status().get(), unreachable);
  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18765);
  hint();
  // The next refresh draws the badge connected and takes the hint's text away.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->status().get().isEmpty(); }, 3000))
      << "the hint's text outlived the badge";
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("● Verbunden"));

  // Another text in the status line is not the hint's to clear.
  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  hint();
  // Replaces the hint's text while the target is still unreachable, so the return to "Verbunden"
  // finds a text in the line that is not its own.
  window->status().set(QStringLiteral("3 Datei(en) zur Liste hinzugefügt."));
  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18765);
  hint();
  window->target().update_destination_labels();
  EXPECT_EQ(window->status().get(), QStringLiteral("3 Datei(en) zur Liste hinzugefügt."));

  // A run that ended in failure: its final text stands through later negative hints.
  const QString aborted =
      QStringLiteral("Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  window->send_panel().set_running(true);
  // Posted to the event queue like a real end of a run, so the window's own handling ends the
  // running state and writes the final text.
  window->services().events->post(ev::SendFinished{false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->send_panel().running(); }, 3000));
  EXPECT_EQ(window->status().get(), aborted);
  window->services().store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  // Two checks, because the first changes the verdict from reachable to unreachable and the second
  // only repeats it. Neither may overwrite the run's text, though button and badge still follow
  // the verdict.
  hint();
  hint();
  EXPECT_EQ(window->status().get(), aborted);
  EXPECT_FALSE(child<QPushButton>(window, "send_button")->isEnabled());
  window->target().update_destination_labels();
  EXPECT_EQ(child<QLabel>(window, "connection_label")->text(), QStringLiteral("● Nicht erreichbar"));
}

// The window's focus binding: focus on any of its widgets is foreground; focus that moves into another window of
// the program (the activity window, the pairing dialog) is not.
TEST_F(TargetTest, FocusInAnotherWindowOfTheProgramCountsAsLeaving) {
  App* window = start();
  // The window has to be active first, as setFocus() in an inactive window does not give the
  // widget the keyboard focus yet.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  child<QPushButton>(window, "gate_pair_button")->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(window, "gate_pair_button")->hasFocus(); }, 3000));
  EXPECT_TRUE(window->target().foreground());

  // Focus moving between two widgets of the main window keeps it in the foreground.
  window->target().set_foreground(false);
  child<QPushButton>(window, "new_code_button")->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>(window, "new_code_button")->hasFocus(); }, 3000));
  EXPECT_TRUE(window->target().foreground());

  window->log().open_window();
  // The activity window is found as a child object of the main window although it is a window of
  // its own. Being a descendant is therefore not enough to count as foreground.
  auto* activity = window->findChild<QWidget*>(QStringLiteral("activity_window"));
  ASSERT_NE(activity, nullptr);
  activity->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(activity));
  activity->findChild<QWidget*>(QStringLiteral("activity_text"))->setFocus();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->target().foreground(); }, 3000));

  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->target().foreground(); }, 3000));

  window->pairing().open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->pairing().dialog()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->target().foreground(); }, 3000));
  window->pairing().close();
}

}  // namespace
}  // namespace zd::test

namespace zd::test {
namespace {

TEST_F(TargetTest, APairedDesktopIsMarkedEncryptedOrNotAndAPhoneNotAtAll) {
  struct Row {
    const char* what;
    std::string id, name, platform;
    bool pinned;
    const char* mark;  // nothing: no mark
  };
  const std::vector<Row> rows = {
      {"a desktop paired through the code", LAPTOP, "Laptop", "linux", true, "verschlüsselt"},
      {"a desktop paired the old way", LAPTOP, "Laptop", "linux", false,
       "unverschlüsselt – neu koppeln, um zu verschlüsseln"},
      {"a phone", PHONE, "Handy", "android", false, nullptr},
  };
  // The first two rows use the same laptop and differ only in the pin, so the mark has to come
  // from the pin and not from the name or platform.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    App* window = start();
    paired_online(row.id, row.name, row.platform, "192.168.178.40");
    // The rows share one settings folder, and with it the pins.
    PinnedKeys& pins = window->services().runtime->trust().pins();
    // Both branches are needed: without forget(), the laptop's pin from the first row would still
    // be there in the second and show it as encrypted.
    if (row.pinned)
      pins.pin(row.id, std::string(64, 'a'));
    else
      pins.forget(row.id);
    window->target().refresh_devices_on_demand();
    window->target().update_destination_labels();
    auto* mark = child<QLabel>(window, "encryption_label");
    // A phone has no pin either, yet gets no "unverschlüsselt" mark: the label stays hidden
    // instead of warning about it.
    if (row.mark) {
      EXPECT_TRUE(mark->isVisible());
      EXPECT_EQ(mark->text(), QString::fromUtf8(row.mark));
      // Screen readers get the same words as the eye, so text and accessible name have to change
      // together.
      EXPECT_EQ(mark->accessibleName(), QString::fromUtf8(row.mark));
    } else {
      EXPECT_TRUE(mark->isHidden());
    }
    delete app.data();
  }
}

}  // namespace
}  // namespace zd::test
