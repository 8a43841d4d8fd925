// The target device on the real App: the chooser and its selection, the connection badge, the send button's
// rule and colours, the clean-up of stale duplicates, the reachability hint and unpairing.
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "device_helpers.h"
#include "service/service_node.h"
#include "storage/config_store.h"

namespace zd::test {
namespace {

const std::string kPhone = "11111111-0000-4000-8000-00000000a001";
const std::string kLaptop = "22222222-0000-4000-8000-00000000b001";

QString background_of(QWidget* widget) { return widget->grab().toImage().pixelColor(2, 2).name(); }

class TargetTest : public AppFixture {
 protected:
  App* start() {
    App* window = make_app();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
  void paired_online(const std::string& id, const std::string& name, const std::string& platform,
                     const std::string& ip) {
    store_peer(app, id, name, platform, ip);
    announce(app, id, name, platform, ip);
  }
  std::filesystem::path config_file() const { return home / ".config" / "Zephyrdrop" / "config.json"; }
  QueueItem entry(const std::string& status, bool exists = true) {
    const auto path = home / ("file-" + std::to_string(++files_) + ".bin");
    if (exists) write_file(path, "data");
    QueueItem item;
    item.item_id = "item" + std::to_string(files_);
    item.path = path;
    item.size = 4;
    item.status = status;
    return item;
  }
  int files_ = 0;
};

TEST_F(TargetTest, BadgeShowsTheChosenDevicesState) {
  struct Row {
    const char* name;
    std::function<void(App*)> setup;
    const char* text;
    const char* background;
    const char* foreground;
    const char* send_text;
  };
  const std::vector<Row> rows = {
      {"nothing chosen", [](App* w) { w->device_var->set({}); }, "○ Kein Ziel", "#f1f3f5", "#6a737d",
       "An Gerät senden"},
      {"chosen but no longer paired",
       [](App* w) {
         w->config_store->remove_peer(kPhone);
         announce(w, kPhone, "Handy", "android", "192.168.178.40");
       },
       "○ Nicht gekoppelt", "#fff4d6", "#845c00", "An Gerät senden"},
      {"not heard from for 31 s", [](App* w) { age(w, kPhone, 31); }, "● Nicht erreichbar", "#fdebec", "#a2282d",
       "An Handy senden"},
      {"the last hint failed", [](App* w) { w->_target_reachable = false; }, "● Nicht erreichbar", "#fdebec",
       "#a2282d", "An Handy senden"},
      {"online", [](App*) {}, "● Verbunden", "#e7f5ec", "#1e6c39", "An Handy senden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    App* window = start();
    window->_set_foreground_state(false);
    paired_online(kPhone, "Handy", "android", "192.168.178.40");
    window->_refresh_devices_on_demand();
    ASSERT_EQ(window->device_combo->currentText(), QStringLiteral("Handy · Android · 192.168.178.40"));
    row.setup(window);
    window->_update_destination_labels();
    EXPECT_EQ(window->connection_label->text(), QString::fromUtf8(row.text));
    EXPECT_EQ(background_of(window->connection_label), QString::fromUtf8(row.background));
    EXPECT_TRUE(window->connection_label->styleSheet().contains(QStringLiteral("color: %1;").arg(row.foreground)))
        << window->connection_label->styleSheet().toStdString();
    EXPECT_EQ(window->send_button->text(), QString::fromUtf8(row.send_text));
    EXPECT_EQ(window->ping_button->text(), QStringLiteral("🔔 Ping"));
    delete app.data();
  }
}

TEST_F(TargetTest, SendButtonNeedsIdleSendableEntriesATargetAndAPassedHint) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> entries;  // status, file exists
    bool sending;
    bool reachable;
    bool second_device_without_choice;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"pending entry", {{"pending", true}}, false, true, false, true},
      {"failed entry is sent again", {{"failed", true}}, false, true, false, true},
      {"empty list", {}, false, true, false, false},
      {"only done and sending entries", {{"done", true}, {"sending", true}}, false, true, false, false},
      {"pending entry whose file is gone", {{"pending", false}}, false, true, false, false},
      {"one of two still there", {{"pending", false}, {"failed", true}}, false, true, false, true},
      {"transfer running", {{"pending", true}}, true, true, false, false},
      {"hint failed", {{"pending", true}}, false, false, false, false},
      {"two paired devices, none chosen", {{"pending", true}}, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App* window = start();
    window->_set_foreground_state(false);  // no hint worker changes the verdict meanwhile
    paired_online(kPhone, "Handy", "android", "192.168.178.40");
    if (c.second_device_without_choice) paired_online(kLaptop, "Laptop", "linux", "192.168.178.41");
    window->_refresh_devices_on_demand();
    if (c.second_device_without_choice) window->device_var->set({});
    for (const auto& [status, exists] : c.entries) window->items.push_back(entry(status, exists));
    window->sending = c.sending;
    window->_target_reachable = c.reachable;
    window->_apply_send_button_state();
    EXPECT_EQ(window->send_button->isEnabled(), c.enabled);
    EXPECT_EQ(background_of(window->send_button), c.enabled ? QStringLiteral("#1f6feb") : QStringLiteral("#95a5c6"));
    EXPECT_EQ(window->unpair_button->isEnabled(), !c.second_device_without_choice);
    delete app.data();
  }
}

TEST_F(TargetTest, ASinglePairedDeviceIsTheTargetEvenWithoutAChoice) {
  App* window = start();
  window->_set_foreground_state(false);
  paired_online(kPhone, "Handy", "android", "192.168.178.40");
  window->_refresh_devices_on_demand();
  window->device_var->set({});
  window->items.push_back(entry("pending"));
  window->_update_destination_labels();
  EXPECT_FALSE(window->_selected_device().has_value());
  ASSERT_TRUE(window->_selected_paired_device().has_value());
  EXPECT_EQ(window->_selected_paired_device()->device_id, kPhone);
  EXPECT_EQ(window->connection_label->text(), QStringLiteral("○ Kein Ziel"));
  EXPECT_EQ(window->send_button->text(), QStringLiteral("An Gerät senden"));
  EXPECT_TRUE(window->send_button->isEnabled());
  EXPECT_TRUE(window->unpair_button->isEnabled());
}

TEST_F(TargetTest, ChooserListsPairedDevicesAndTheChoiceFollowsTheDevice) {
  App* window = start();
  paired_online(kPhone, "Handy", "android", "192.168.178.40");
  paired_online(kLaptop, "Laptop", "linux", "192.168.178.41");
  announce(window, "33333333-0000-4000-8000-00000000c001", "Fremd", "windows", "192.168.178.42");  // not paired
  window->_refresh_devices_on_demand();
  EXPECT_EQ(choices(window->device_combo), (QStringList{QStringLiteral("Handy · Android · 192.168.178.40"),
                                                        QStringLiteral("Laptop · Linux · 192.168.178.41")}));
  EXPECT_EQ(window->device_combo->currentText(), QStringLiteral("Handy · Android · 192.168.178.40"));
  choose(window->device_combo, 1);
  EXPECT_EQ(window->send_button->text(), QStringLiteral("An Laptop senden"));
  EXPECT_EQ(window->_selected_paired_device()->device_id, kLaptop);

  // The laptop moves to another address (a request with its token came from there); the periodic refresh keeps
  // it chosen under its new label.
  window->config_store->update_peer_endpoint(kLaptop, "192.168.178.77", HTTP_PORT);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->device_combo->currentText() == QStringLiteral("Laptop · Linux · 192.168.178.77"); }, 3000));
  EXPECT_EQ(window->_selected_device()->device_id, kLaptop);
}

TEST_F(TargetTest, TargetHeardAtAnUnconfirmedAddressIsPointedOutAndStaysWhereItWas) {
  App* window = start();
  paired_online(kPhone, "Handy", "android", "192.168.178.40");
  window->_refresh_devices_on_demand();
  EXPECT_TRUE(window->address_hint_label->isHidden());

  announce(window, kPhone, "Handy", "android", "192.168.178.66");
  window->_refresh_devices_on_demand();
  EXPECT_EQ(window->device_combo->currentText(), QStringLiteral("Handy · Android · 192.168.178.40"));
  EXPECT_TRUE(window->address_hint_label->isVisible());
  EXPECT_EQ(window->address_hint_label->text(),
            QStringLiteral("Unter neuer, unbestätigter Adresse 192.168.178.66 gesehen · dorthin wird nichts gesendet"));

  // Once a request with the token comes from there, the address is the stored one and the hint goes.
  window->config_store->update_peer_endpoint(kPhone, "192.168.178.66", HTTP_PORT);
  window->_refresh_devices_on_demand();
  EXPECT_EQ(window->device_combo->currentText(), QStringLiteral("Handy · Android · 192.168.178.66"));
  EXPECT_TRUE(window->address_hint_label->isHidden());
}

TEST_F(TargetTest, StaleDuplicatesOfAPairedDeviceAreForgottenWhenExactlyOneIsAlive) {
  const std::string old_id = "11111111-0000-4000-8000-0000000old01";
  struct Case {
    const char* name;
    bool new_online;
    bool old_online;
    bool old_removed;
  };
  const Case cases[] = {
      {"one alive, one silent", true, false, true},
      {"both silent", false, false, false},
      {"both alive", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App* window = start();
    store_peer(window, kPhone, "Handy", "android", "192.168.178.40");
    store_peer(window, old_id, "Handy", "android", "192.168.178.40");
    if (c.new_online) announce(window, kPhone, "Handy", "android", "192.168.178.40");
    if (c.old_online) announce(window, old_id, "Handy", "android", "192.168.178.40");
    // A device of the same name elsewhere is no duplicate.
    paired_online(kLaptop, "Handy", "android", "192.168.178.99");
    auto box = answer_next_box();
    window->_refresh_devices_on_demand();
    EXPECT_EQ(window->config_store->peer(old_id).has_value(), !c.old_removed) << "store";
    EXPECT_EQ(read_file(config_file()).find(old_id) == std::string::npos, c.old_removed) << "config.json";
    const auto listed = window->runtime->registry().visible_devices();
    const bool old_listed =
        std::any_of(listed.begin(), listed.end(), [&](const SeenDevice& d) { return d.device_id == old_id; });
    EXPECT_EQ(old_listed, !c.old_removed) << "registry";
    EXPECT_TRUE(window->config_store->peer(kPhone).has_value());
    EXPECT_TRUE(window->config_store->peer(kLaptop).has_value());
    if (c.old_removed) {
      EXPECT_EQ(choices(window->device_combo), (QStringList{QStringLiteral("Handy · Android · 192.168.178.40"),
                                                            QStringLiteral("Handy · Android · 192.168.178.99")}));
    } else {
      // Both stay; the later one in the list carries the end of its id.
      const QStringList labels = choices(window->device_combo);
      ASSERT_EQ(labels.size(), 3);
      EXPECT_EQ(labels.count(QStringLiteral("Handy · Android · 192.168.178.40")), 1);
      EXPECT_TRUE(labels.contains(QStringLiteral("Handy · Android · 192.168.178.40 · ") +
                                  QString::fromStdString(old_id).right(6)) ||
                  labels.contains(QStringLiteral("Handy · Android · 192.168.178.40 · ") +
                                  QString::fromStdString(kPhone).right(6)));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->seen) << "the clean-up shows nothing";
    EXPECT_EQ(log().count(QLatin1Char('\n')), 1) << "the clean-up writes no log line";
    delete app.data();
  }
}

TEST_F(TargetTest, UnpairingForgetsTheDeviceAndTheLastOneBringsThePairingCardBack) {
  App* window = start();
  paired_online(kPhone, "Handy", "android", "192.168.178.40");
  paired_online(kLaptop, "Laptop", "linux", "192.168.178.41");
  window->_refresh_devices_on_demand();
  ASSERT_TRUE(window->workspace->isVisible());
  choose(window->device_combo, 1);

  auto box = answer_next_box();
  QTest::mouseClick(window->unpair_button, Qt::LeftButton);
  EXPECT_FALSE(window->config_store->peer(kLaptop).has_value());
  EXPECT_EQ(read_file(config_file()).find(kLaptop), std::string::npos);
  const auto listed = window->runtime->registry().visible_devices();
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const SeenDevice& d) { return d.device_id == kLaptop; }));
  EXPECT_TRUE(log().endsWith(QStringLiteral("] Entkoppelt: Laptop\n")));
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Entkoppelt: Laptop"));
  EXPECT_EQ(choices(window->device_combo), QStringList{QStringLiteral("Handy · Android · 192.168.178.40")});
  EXPECT_EQ(window->device_combo->currentText(), QStringLiteral("Handy · Android · 192.168.178.40"));
  EXPECT_TRUE(window->workspace->isVisible());

  QTest::mouseClick(window->unpair_button, Qt::LeftButton);
  EXPECT_TRUE(window->pairing_gate->isVisible());
  EXPECT_FALSE(window->workspace->isVisible());
  EXPECT_EQ(window->device_combo->count(), 0);
  EXPECT_EQ(window->device_var->get(), QString());
  EXPECT_FALSE(window->config_store->has_peers());
  QCoreApplication::processEvents();
  EXPECT_FALSE(box->seen) << "unpairing asks nothing";

  // With nothing chosen, nothing happens.
  const QString before = log();
  window->_unpair_selected();
  EXPECT_EQ(log(), before);
}

TEST_F(TargetTest, ReachabilityHintDecidesTheSendButtonWhileFocusedAndSomethingWaits) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", 18765);
  other.start();
  App* window = start();
  store_peer(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  announce(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  window->_refresh_devices_on_demand();
  window->items.push_back(entry("pending"));
  window->_set_foreground_state(true);
  auto wait_for_hint = [&] {
    EXPECT_TRUE(window->_preflight_probe_running);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->_preflight_probe_running; }, 8000));
  };

  window->_preflight_hint_tick();
  wait_for_hint();
  EXPECT_TRUE(window->_target_reachable);
  EXPECT_TRUE(window->send_button->isEnabled());

  // The stored address no longer answers.
  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  window->_preflight_hint_tick();
  wait_for_hint();
  EXPECT_FALSE(window->_target_reachable);
  EXPECT_FALSE(window->send_button->isEnabled());
  EXPECT_EQ(window->current_var->get(), QStringLiteral("Zielgerät derzeit nicht erreichbar: Werkbank"));
  window->_update_destination_labels();
  EXPECT_EQ(window->connection_label->text(), QStringLiteral("● Nicht erreichbar"));

  // A verdict about another device only frees the next hint.
  window->_preflight_probe_running = true;
  window->events->post(ev::PreflightHint{true, "someone-else", "Fremd"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->_preflight_probe_running; }, 3000));
  EXPECT_FALSE(window->_target_reachable);

  // Without the focus no hint is taken, and the last verdict no longer counts.
  window->_set_foreground_state(false);
  window->_preflight_hint_tick();
  EXPECT_FALSE(window->_preflight_probe_running);
  EXPECT_TRUE(window->_target_reachable);
  EXPECT_TRUE(window->send_button->isEnabled());
}

// The hint's text goes when the badge shows the target connected again, and a run's final text outlives hints.
TEST_F(TargetTest, HintTextGoesWhenConnectedAndLeavesTheRunsFinalText) {
  Node other("5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Werkbank", 18765);
  other.start();
  App* window = start();
  store_peer(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  announce(window, other.id(), "Werkbank", "linux", "127.0.0.1", 18765);
  window->_refresh_devices_on_demand();
  window->items.push_back(entry("pending"));
  window->_set_foreground_state(true);
  auto hint = [&] {
    window->_preflight_hint_tick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->_preflight_probe_running; }, 8000));
  };
  const QString unreachable = QStringLiteral("Zielgerät derzeit nicht erreichbar: Werkbank");

  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  hint();
  EXPECT_EQ(window->current_var->get(), unreachable);
  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18765);
  hint();
  // The next refresh draws the badge connected and takes the hint's text away.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->current_var->get().isEmpty(); }, 3000))
      << "the hint's text outlived the badge";
  EXPECT_EQ(window->connection_label->text(), QStringLiteral("● Verbunden"));

  // Another text in the status line is not the hint's to clear.
  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  hint();
  window->current_var->set(QStringLiteral("3 Datei(en) zur Liste hinzugefügt."));
  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18765);
  hint();
  window->_update_destination_labels();
  EXPECT_EQ(window->current_var->get(), QStringLiteral("3 Datei(en) zur Liste hinzugefügt."));

  // A run that ended in failure: its final text stands through later negative hints.
  const QString aborted =
      QStringLiteral("Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  window->sending = true;
  window->events->post(ev::SendFinished{false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->sending; }, 3000));
  EXPECT_EQ(window->current_var->get(), aborted);
  window->config_store->update_peer_endpoint(other.id(), "127.0.0.1", 18799);
  hint();
  hint();
  EXPECT_EQ(window->current_var->get(), aborted);
  EXPECT_FALSE(window->send_button->isEnabled());
  window->_update_destination_labels();
  EXPECT_EQ(window->connection_label->text(), QStringLiteral("● Nicht erreichbar"));
}

// The window's focus binding: focus on any of its widgets is foreground; focus that moves into another window of
// the program (the activity window, the pairing dialog) is not.
TEST_F(TargetTest, FocusInAnotherWindowOfTheProgramCountsAsLeaving) {
  App* window = start();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  window->gate_pair_button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->gate_pair_button->hasFocus(); }, 3000));
  EXPECT_TRUE(window->_foreground_active);

  // Focus moving between two widgets of the main window keeps it in the foreground.
  window->_foreground_active = false;
  window->new_code_button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->new_code_button->hasFocus(); }, 3000));
  EXPECT_TRUE(window->_foreground_active);

  window->_open_activity_window();
  auto* activity = window->findChild<QWidget*>(QStringLiteral("activity_window"));
  ASSERT_NE(activity, nullptr);
  activity->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(activity));
  activity->findChild<QWidget*>(QStringLiteral("activity_text"))->setFocus();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->_foreground_active; }, 3000));

  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->_foreground_active; }, 3000));

  window->_open_pair_dialog();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->_pair_dialog.data()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->_foreground_active; }, 3000));
  window->close_dialog();
}

}  // namespace
}  // namespace zd::test
