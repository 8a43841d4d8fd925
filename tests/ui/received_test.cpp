// The received-files list: the table from the stored history, arrivals from a real peer, the 50-entry cut,
// clearing without deleting, and opening through a stand-in xdg-open.
#include <QPushButton>
#include <QTreeWidgetItem>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/labels.h"
#include "service/raw_http.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/segmented_progress_bar.h"
#include "ui/tables.h"
#include "ui_fixture.h"
#include "ui_peer.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

class Received : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Times in the table are local; a fixed zone makes them exact.
    old_tz_ = get_env("TZ");
    set_env("TZ", "UTC");
    reset_zone();
    old_path_ = get_env("PATH").value_or("");
    // A stand-in opener: it records its arguments, one per line, and opens nothing.
    bin = home / "bin";
    fs::create_directories(bin);
    opened = home / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Only the stand-in: a real xdg-open elsewhere on PATH would be found once the stand-in is removed.
    set_env("PATH", bin.string());
  }
  void TearDown() override {
    AppFixture::TearDown();
    set_env("PATH", old_path_);
    if (old_tz_)
      set_env("TZ", *old_tz_);
    else
      unset_env("TZ");
    reset_zone();
  }
  static void reset_zone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }

  // What the stand-in opener was given so far, one "argc:argument" per line.
  std::string opened_lines() { return fs::exists(opened) ? read_file(opened) : std::string(); }
  bool wait_opened(const std::string& expected) {
    return QTest::qWaitFor([&] { return opened_lines() == expected; }, 5000);
  }

  // A file in the receive folder, recorded by the store and announced as the upload does.
  ReceivedItem arrive(const std::string& name, const std::string& peer_name = "Laptop") {
    const fs::path file = receive_dir() / name;
    write_file(file, "Inhalt von " + name);
    ReceivedItem item =
        app->services().store->add_received_file(file, static_cast<std::int64_t>(fs::file_size(file)), peer_name);
    app->services().events->post(ev::ReceivedFile{item});
    return item;
  }

  QStringList row(int index) {
    QStringList cells;
    QTreeWidgetItem* item = child<Table>(app, "received_table")->topLevelItem(index);
    for (int column = 0; column < child<Table>(app, "received_table")->columnCount(); ++column)
      cells << item->text(column);
    return cells;
  }
  int rows() { return child<Table>(app, "received_table")->topLevelItemCount(); }
  QString selected_id() {
    const auto selected = child<Table>(app, "received_table")->selectedItems();
    return selected.isEmpty() ? QString() : Table::row_id(selected.front());
  }
  void select(int index) {
    child<Table>(app, "received_table")->setCurrentItem(child<Table>(app, "received_table")->topLevelItem(index));
  }

  // The receive card lives in the workspace, which a paired device brings up; clicks need it on screen.
  void show_workspace() {
    app->services().store->add_peer(
        {"ab12cd34-0000-4000-8000-000000000001", "Laptop", "t", "desktop", "linux", "127.0.0.1", PEER_PORT});
    app->target().refresh_devices_on_demand();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.data()));
    ASSERT_TRUE(child<Table>(app, "received_table")->isVisible());
  }

  fs::path bin;
  fs::path opened;

 private:
  std::optional<std::string> old_tz_;
  std::string old_path_;
};

TEST_F(Received, TheTableShowsTheStoredHistory) {
  {
    ConfigStore store;  // the same file the window loads
    store.update([&](Settings& settings) {
      settings.received_files = {
          {"aaaa0000000000000000000000000001", (home / "Downloads/Zephyrdrop/Bericht Q1.pdf").string(), 1536, "Handy",
           1709647620.0},
          {"aaaa0000000000000000000000000002", (home / "Downloads/Zephyrdrop/alt.txt").string(), 12, "Laptop", 0.0},
          {"aaaa0000000000000000000000000003", utf8_of(home / "Downloads" / "Zephyrdrop" / u8"geprüft.bin"), 7,
           "Büro-PC", 0.0,
           /*verified=*/true},
      };
    });
  }
  make_app();
  ASSERT_EQ(rows(), 3);
  EXPECT_EQ(row(0), (QStringList{"Bericht Q1.pdf", QString::fromStdString(human_size(1536)), "Handy", "05.03. 14:07"}));
  // No time known: an empty cell.
  EXPECT_EQ(row(1), (QStringList{"alt.txt", QString::fromStdString(human_size(12)), "Laptop", ""}));
  EXPECT_EQ(Table::row_id(child<Table>(app, "received_table")->topLevelItem(1)),
            QStringLiteral("aaaa0000000000000000000000000002"));
  // A file whose SHA-256 was checked says so, also after a restart.
  EXPECT_EQ(row(2), (QStringList{QStringLiteral("geprüft.bin"),
                                 QString::fromStdString(human_size(7)) + QStringLiteral(" ✓"), "Büro-PC", ""}));
  // The mark fits the size column's fixed width; pointer and screen reader get it in words.
  QTreeWidgetItem* checked = child<Table>(app, "received_table")->topLevelItem(2);
  const QString words = QString::fromStdString(human_size(7)) + QStringLiteral(", SHA-256 geprüft");
  EXPECT_EQ(checked->toolTip(1), words);
  EXPECT_EQ(checked->data(1, Qt::AccessibleTextRole).toString(), words);
  EXPECT_TRUE(child<Table>(app, "received_table")->topLevelItem(0)->toolTip(1).isEmpty());
}

// A new file adds its row on top; the rows already shown keep their items (no rebuild), the selection stays and
// the oldest row beyond 50 goes.
TEST_F(Received, AnArrivalAddsItsRowWithoutRebuildingTheTable) {
  {
    ConfigStore store;
    store.update([&](Settings& settings) {
      for (int i = 0; i < 50; ++i)
        settings.received_files.push_back({QStringLiteral("bbbb%1").arg(i, 28, 10, QLatin1Char('0')).toStdString(),
                                           (home / ("Downloads/Zephyrdrop/alt-" + std::to_string(i) + ".txt")).string(),
                                           i, "Handy", 1709647620.0 + i * 60});
    });
  }
  make_app();
  ASSERT_EQ(rows(), 50);
  constexpr int MARK = Qt::UserRole + 77;
  child<Table>(app, "received_table")->topLevelItem(0)->setData(0, MARK, QStringLiteral("alt"));
  select(3);
  const QString selected = selected_id();
  const QString second_last = Table::row_id(child<Table>(app, "received_table")->topLevelItem(48));

  const ReceivedItem item = arrive("neu.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(0)[0] == QStringLiteral("neu.txt"); }, 5000));
  EXPECT_EQ(rows(), 50);
  EXPECT_EQ(Table::row_id(child<Table>(app, "received_table")->topLevelItem(0)), QString::fromStdString(item.item_id));
  EXPECT_EQ(child<Table>(app, "received_table")->topLevelItem(1)->data(0, MARK).toString(), QStringLiteral("alt"))
      << "the rows already shown were rebuilt";
  EXPECT_EQ(row(1), (QStringList{"alt-0.txt", QString::fromStdString(human_size(0)), "Handy", "05.03. 14:07"}));
  EXPECT_EQ(Table::row_id(child<Table>(app, "received_table")->topLevelItem(49)), second_last);
  EXPECT_EQ(selected_id(), selected);
  EXPECT_EQ(child<Table>(app, "received_table")->topLevelItemCount(), static_cast<int>(app->received().items().size()));
}

TEST_F(Received, FiftyOneFilesFromAPeerLeaveTheNewestFifty) {
  make_app();
  UiPeer peer;
  peer.pair_with(*app);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().runtime->http_port() != 0; }, 10000));
  TempDir outbox;
  for (int i = 1; i <= 51; ++i) {
    const fs::path file = outbox.path() / ("datei-" + std::to_string(i) + ".txt");
    write_file(file, std::string(static_cast<std::size_t>(i), 'z'));
    peer.rt->client().send_file(peer.app_seen, file.string(), [](std::int64_t, std::int64_t) {});
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 50 && row(0)[0] == QStringLiteral("datei-51.txt"); }, 15000));
  EXPECT_EQ(app->received().items().size(), 50u);
  EXPECT_EQ(row(0)[2], QStringLiteral("Laptop"));
  EXPECT_EQ(row(49)[0], QStringLiteral("datei-2.txt"));
  EXPECT_EQ(app->status().get(), QStringLiteral("Empfangen: datei-51.txt · %1 → %2")
                                     .arg(QString::fromStdString(human_size(51)),
                                          QString::fromStdString(utf8_of(home / "Downloads" / "Zephyrdrop"))));
  // The stored history matches the table, oldest one gone (once the coalesced history save has run).
  app->services().store->flush();
  ConfigStore reread;
  ASSERT_EQ(reread.snapshot().received_files.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(QString::fromStdString(reread.snapshot().received_files[static_cast<std::size_t>(i)].item_id),
              Table::row_id(child<Table>(app, "received_table")->topLevelItem(i)));

  // Clearing forgets the entries, keeps every file, and the next arrival starts a new list.
  child<QPushButton>(app, "received_clear_button")->click();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(app->received().items().empty());
  EXPECT_EQ(app->status().get(), QStringLiteral("Empfangsliste geleert. Dateien wurden nicht gelöscht."));
  EXPECT_TRUE(ConfigStore().snapshot().received_files.empty());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(home / "Downloads" / "Zephyrdrop")) files += entry.is_regular_file();
  EXPECT_EQ(files, 51);

  const fs::path again = outbox.path() / "datei-1.txt";
  peer.rt->client().send_file(peer.app_seen, again.string(), [](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 1; }, 10000));
  // Same name as a file already there: a row of its own for a file under a new name.
  EXPECT_NE(row(0)[0], QStringLiteral("datei-1.txt"));
  EXPECT_TRUE(QTest::qWaitFor([] { return ConfigStore().snapshot().received_files.size() == 1u; }, 5000));
}

TEST_F(Received, TheSelectionStaysWhileItsRowIsAmongTheFifty) {
  make_app();
  for (int i = 0; i < 49; ++i) arrive("f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 49; }, 5000));
  select(47);  // the second oldest
  const QString kept = selected_id();
  ASSERT_FALSE(kept.isEmpty());
  arrive("neu1.txt");  // 50 rows: the selected one is now 49th
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 50 && row(0)[0] == QStringLiteral("neu1.txt"); }, 5000));
  EXPECT_EQ(selected_id(), kept);
  arrive("neu2.txt");
  arrive("neu3.txt");  // the selected row falls off the end
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(0)[0] == QStringLiteral("neu3.txt"); }, 5000));
  EXPECT_EQ(rows(), 50);
  EXPECT_TRUE(selected_id().isEmpty());
}

TEST_F(Received, OpenHandsTheSelectedFileToTheDesktop) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in opener is an xdg-open script; Windows opens through the shell's associations";
#endif
  make_app();
  const ReceivedItem first = arrive("a.txt", "Handy");
  const ReceivedItem second = arrive("a (1).txt", "Laptop");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 2; }, 5000));

  select(1);
  child<QPushButton>(app, "received_open_button")->click();
  ASSERT_TRUE(wait_opened("1:" + first.path + "\n")) << opened_lines();

  // A double click opens the row under the pointer.
  QWidget* viewport = child<Table>(app, "received_table")->viewport();
  ASSERT_NO_FATAL_FAILURE(show_workspace());
  const QPoint at = child<Table>(app, "received_table")
                        ->visualItemRect(child<Table>(app, "received_table")->topLevelItem(0))
                        .center();
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
  ASSERT_TRUE(wait_opened("1:" + first.path + "\n1:" + second.path + "\n")) << opened_lines();
}

TEST_F(Received, OpenRefusals) {
  make_app();
  const ReceivedItem gone = arrive("weg.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 1; }, 5000));
  ASSERT_NO_FATAL_FAILURE(show_workspace());

  // Nothing selected: a double click on the table's empty part and the button say the same.
  child<Table>(app, "received_table")->clearSelection();
  {
    auto seen = answer_next_box();
    const QPoint below = QPoint(20, child<Table>(app, "received_table")->viewport()->height() - 3);
    QTest::mouseDClick(child<Table>(app, "received_table")->viewport(), Qt::LeftButton, {}, below);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_EQ(seen->title, QStringLiteral("Zephyrdrop"));
    EXPECT_EQ(seen->text, QStringLiteral("Wähle zuerst eine empfangene Datei."));
  }
  child<Table>(app, "received_table")->clearSelection();
  {
    auto seen = answer_next_box();
    child<QPushButton>(app, "received_open_button")->click();
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->text, QStringLiteral("Wähle zuerst eine empfangene Datei."));
  }

  // Moved away since it came.
  fs::remove(gone.path);
  select(0);
  {
    auto seen = answer_next_box();
    child<QPushButton>(app, "received_open_button")->click();
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_EQ(seen->text, QStringLiteral("Die Datei wurde am gespeicherten Ort nicht mehr gefunden."));
  }

#ifndef _WIN32  // Windows always has its shell to open with
  // An opener that finds no program for the file (xdg-open's own code for that): the person is told.
  arrive("da.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == 2; }, 5000));
  select(0);
  write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  {
    auto seen = answer_next_box();
    child<QPushButton>(app, "received_open_button")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_EQ(seen->text, QStringLiteral("Datei konnte nicht geöffnet werden:\nKein Programm zum Öffnen gefunden."));
  }

  // No opener on this desktop.
  fs::remove(bin / "xdg-open");
  {
    auto seen = answer_next_box();
    child<QPushButton>(app, "received_open_button")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000));
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    // Our sentence before the cause, and the cause in German too.
    EXPECT_EQ(seen->text, QStringLiteral("Datei konnte nicht geöffnet werden:\nDas Programm „xdg-open“ ist nicht "
                                         "installiert (Paket xdg-utils). Ohne es können Dateien und Ordner nicht mit "
                                         "ihrem Standardprogramm geöffnet werden."));
  }
  EXPECT_EQ(opened_lines(), "");
#endif
}

TEST_F(Received, TheReceiveFolderOpensFromMenuAndTray) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in opener is an xdg-open script; Windows opens through the shell's associations";
#endif
  make_app();
  const std::string folder = (home / "Downloads" / "Zephyrdrop").string();
  fs::remove_all(home / "Downloads");  // made again when it is opened
  QAction* menu_item = action(menu(QStringLiteral("Datei")), QStringLiteral("Speicherort empfangener Dateien öffnen"));
  ASSERT_NE(menu_item, nullptr);
  menu_item->trigger();
  ASSERT_TRUE(wait_opened("1:" + folder + "\n")) << opened_lines();
  EXPECT_TRUE(fs::is_directory(folder));

  QAction* tray_item = action(child<QMenu>(app, "tray_menu"), QStringLiteral("Download-Ordner öffnen"));
  ASSERT_NE(tray_item, nullptr);
  tray_item->trigger();
  ASSERT_TRUE(wait_opened("1:" + folder + "\n1:" + folder + "\n")) << opened_lines();

  // A folder that cannot be made: the error box with the reason on its second line.
  fs::remove_all(home / "Downloads");
  write_file(home / "Downloads", "kein Ordner");
  auto seen = answer_next_box();
  menu_item->trigger();
  ASSERT_TRUE(seen->seen);
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  EXPECT_TRUE(seen->text.startsWith(QStringLiteral("Ordner konnte nicht geöffnet werden:\n")))
      << seen->text.toStdString();
  EXPECT_EQ(seen->text, QStringLiteral("Ordner konnte nicht geöffnet werden:\n%1: Ein Teil des Pfads ist kein Ordner.")
                            .arg(QString::fromStdString((home / "Downloads" / "Zephyrdrop").string())))
      << seen->text.toStdString();
}

// A sender that stops halfway: the window ends the incoming display and says so, with the cause, instead of
// showing "Empfange …" and a half-full bar for good.
TEST_F(Received, AnUploadTheSenderAbortsEndsTheIncomingDisplay) {
  make_app();
  show_workspace();
  const std::string token = "abort-test-token-0123456789";
  app->services().store->add_peer(
      {"ab12cd34-0000-4000-8000-0000000000aa", "Handy", token, "phone", "android", "127.0.0.1", PEER_PORT});
  {
    RawConnection connection("127.0.0.1", HTTP_PORT);
    connection.write(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZD-Device-ID: ab12cd34-0000-4000-8000-0000000000aa\r\n"
        "X-ZD-Token: " +
        token + "\r\nX-ZD-File-Name: teil.bin\r\nContent-Length: 4194304\r\n\r\n" + std::string(2 * 1024 * 1024, 'x'));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return child<SegmentedProgressBar>(app, "transfer_progress")->progress(QStringLiteral("__incoming__")) >=
                 50.0;
        },
        8000));
    EXPECT_TRUE(app->status().get().startsWith(QStringLiteral("Empfange teil.bin · ")));
  }  // the sender goes away
  const QString text = QStringLiteral(
      "Empfang von Handy abgebrochen: teil.bin wurde nicht gespeichert. Verbindung wurde vorzeitig beendet.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->status().get() == text; }, 8000)) << app->status().get().toStdString();
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->segments(), QStringList())
      << "the half-full bar stayed";
  EXPECT_TRUE(log().contains(QStringLiteral("] ") + text + QStringLiteral("\n")));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(receive_dir() / "teil.bin"));
}

}  // namespace
}  // namespace zd::test
