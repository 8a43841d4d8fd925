// Start at login from the window: the reconciliation at start, the settings menu's check item with its texts
// and its error box, and the one-time question (called directly here; only Windows arms it).
#include <QAction>
#include <QMenu>

#include "common/constants.h"
#include "common/labels.h"
#include "desktop/autostart.h"
#include "device_helpers.h"
#include "storage/config_store.h"

namespace zd::test {
namespace {

class AutostartItem : public AppFixture {
 protected:
  std::filesystem::path entry_file() const { return home / ".config" / "autostart" / "zephyrdrop.desktop"; }
  std::filesystem::path config_file() const { return settings_dir_in(home) / "config.json"; }
  // A start from nothing: no settings, no entry (on Windows the Run value, which the home folder does not hold).
  void forget_everything() {
    std::filesystem::remove_all(settings_base_in(home));
    std::filesystem::remove_all(home / ".config");
#ifdef _WIN32
    set_autostart(false);
    store(false);
#endif
  }
  // The settings file as the program would find it at its start.
  // The question counts as asked unless a generation is given: on Windows the window would ask by itself.
  void store(bool autostart, const std::string& generation = AUTOSTART_PROMPT_GENERATION) {
    ConfigStore settings;
    settings.update([&](Settings& stored) {
      stored.autostart = autostart;
      stored.autostart_prompt_generation = generation;
    });
  }
  Settings saved() const { return ConfigStore(config_file().parent_path(), system_clock()).snapshot(); }
  // The autostart folder cannot be made: a plain file has its name.
  void block_entry_folder() {
    std::filesystem::remove_all(entry_file().parent_path());
    write_file(entry_file().parent_path(), "not a folder");
  }
  QAction* item() {
    return action(menu(QStringLiteral("Einstellungen")),
                  QStringLiteral("Mit %1 starten (im Tray)").arg(QString::fromStdString(platform_label(PLATFORM))));
  }
};

TEST_F(AutostartItem, StartBringsTheSettingInLineWithTheEntry) {
  struct Case {
    const char* name;
    bool stored;
    bool entry_before;
    bool blocked;
    bool result;
  };
  const Case cases[] = {
      {"wished-for entry has vanished: written again", true, false, false, true},
      {"entry exists while the setting is off: the setting turns on", false, true, false, true},
      {"entry cannot be written: silently off", true, false, true, false},
      {"off and no entry", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.blocked) continue;  // the Run value cannot be blocked by a file in the home folder
#endif
    forget_everything();
    store(c.stored);
    if (c.entry_before) set_autostart(true);
    if (c.blocked) block_entry_folder();
    // The watcher goes with the case: left running, it would answer a later test's box.
    QObject watcher_owner;
    auto box = answer_next_box_with(QMessageBox::Ok, {}, &watcher_owner);
    App* window = make_app();
    EXPECT_EQ(window->autostart().value()->get(), c.result);
    EXPECT_EQ(item()->isChecked(), c.result);
    EXPECT_EQ(saved().autostart, c.result);
    EXPECT_EQ(get_autostart_state(), c.result);
#ifndef _WIN32
    if (c.result) {
      EXPECT_NE(read_file(entry_file()).find("Exec="), std::string::npos);
    }
#endif
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->seen) << "no message at start";
    delete app.data();
  }
}

TEST_F(AutostartItem, CheckItemSwitchesTheEntryBothWays) {
  forget_everything();
  App* window = make_app();
  ASSERT_FALSE(item()->isChecked());
  item()->trigger();
  EXPECT_TRUE(get_autostart_state());
  EXPECT_TRUE(item()->isChecked());
  EXPECT_TRUE(saved().autostart);
  EXPECT_EQ(window->status().get(),
            QStringLiteral("Autostart aktiviert. Zephyrdrop startet bei der nächsten Anmeldung im Tray."));

  item()->trigger();
  EXPECT_FALSE(get_autostart_state());
  EXPECT_FALSE(item()->isChecked());
  EXPECT_FALSE(saved().autostart);
  EXPECT_EQ(window->status().get(), QStringLiteral("Autostart deaktiviert."));
}

TEST_F(AutostartItem, AFailedChangeShowsTheBoxAndKeepsTheActualState) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure is made by a file in place of the autostart folder; Windows keeps a Run value";
#endif
  App* window = make_app();
  window->status().set(QStringLiteral("vorher"));
  block_entry_folder();
  auto box = answer_next_box();
  item()->trigger();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->title, QStringLiteral("Zephyrdrop"));
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  const QString prefix = QStringLiteral("Autostart konnte nicht geändert werden:\n");
  EXPECT_TRUE(box->text.startsWith(prefix)) << box->text.toStdString();
  EXPECT_GT(box->text.size(), prefix.size()) << "the system's message follows on the next line";
  EXPECT_FALSE(item()->isChecked());
  EXPECT_FALSE(saved().autostart);
  EXPECT_EQ(window->status().get(), QStringLiteral("vorher"));
}

TEST_F(AutostartItem, QuestionIsAskedOncePerGeneration) {
  const QString question = QStringLiteral(
      "Zephyrdrop mit Windows starten?\n\n"
      "Dann läuft der Hintergrunddienst nach der Anmeldung automatisch im Tray und Geräte können sofort Dateien "
      "senden.\n\n"
      "Du kannst das später unter „Einstellungen“ jederzeit ändern.");
  struct Case {
    const char* name;
    std::string generation;
    bool entry_before;
    std::optional<QMessageBox::StandardButton> answer;  // nothing: no question expected
    bool result;
  };
  const std::vector<Case> cases = {
      {"already dealt with", "installer-0.12", false, std::nullopt, false},
      {"entry exists already", "", true, std::nullopt, true},
      {"an older marker: asked, no", "installer-0.11", false, QMessageBox::No, false},
      {"asked, yes", "", false, QMessageBox::Yes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    store(false, c.generation);
    App* window = make_app();
    // Created after the start, so that the start's reconciliation does not see it.
    if (c.entry_before) set_autostart(true);
    window->status().set(QStringLiteral("vorher"));
    std::string marker_while_open;
    auto box = answer_next_box_with(
        c.answer.value_or(QMessageBox::Ok), [&] { marker_while_open = saved().autostart_prompt_generation; }, window);
    window->autostart().maybe_prompt();
    QCoreApplication::processEvents();
    EXPECT_EQ(box->seen, c.answer.has_value());
    const Settings after = saved();
    EXPECT_EQ(after.autostart, c.result);
    EXPECT_EQ(item()->isChecked(), c.result);
    EXPECT_EQ(get_autostart_state(), c.result);
    if (c.answer) {
      EXPECT_EQ(box->title, QStringLiteral("Zephyrdrop"));
      EXPECT_EQ(box->icon, QMessageBox::Question);
      EXPECT_EQ(box->text, question);
      EXPECT_EQ(marker_while_open, "installer-0.12") << "stored before the question is asked";
      EXPECT_EQ(window->status().get(),
                c.result ? QStringLiteral("Autostart aktiviert. Zephyrdrop startet bei der nächsten Anmeldung im Tray.")
                         : QStringLiteral("Autostart deaktiviert."));
    } else {
      EXPECT_EQ(window->status().get(), QStringLiteral("vorher"));
    }
    if (c.generation != "installer-0.12") {
      EXPECT_EQ(after.autostart_prompt_generation, "installer-0.12");
      EXPECT_TRUE(after.autostart_prompted);
    }
    delete app.data();
  }
}

}  // namespace
}  // namespace zd::test
