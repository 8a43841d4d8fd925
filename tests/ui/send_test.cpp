// The send list and the transfer run on the real window, against a second Runtime on loopback as the peer.
#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "common/constants.h"
#include "service/runtime.h"
#include "service/service_node.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/segmented_progress_bar.h"
#include "ui/tables.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPeerPort = 18765;
const std::string kPeerId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * 1024, 'z');
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

class SendList : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    make_app();
    app->show();
  }

  // A file of the given size in the fixture's folder.
  fs::path file(const std::string& name, std::size_t size = 10) {
    const fs::path path = files.path() / name;
    write_bytes(path, size);
    return fs::canonical(path);
  }

  QString status() const { return app->current_var->get(); }
  QString summary() const { return app->queue_summary_var->get(); }
  QStringList row_texts(int column) const {
    QStringList texts;
    for (int i = 0; i < app->file_table->topLevelItemCount(); ++i)
      texts << app->file_table->topLevelItem(i)->text(column);
    return texts;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> all;
    for (const QueueItem& item : app->items) all.push_back(item.status);
    return all;
  }

  TempDir files;
};

TEST_F(SendList, AddingResolvesLinksAndCountsFoldersAndOpenDuplicates) {
  const fs::path a = file("a.txt");
  const fs::path b = file("b.txt");
  fs::create_symlink(a, files.path() / "link-to-a");
  fs::create_directory(files.path() / "folder");
  ASSERT_EQ(::mkfifo((files.path() / "pipe").c_str(), 0600), 0);

  const auto counts = app->_add_paths({a.string(), (files.path() / "link-to-a").string(), b.string(), b.string(),
                                       (files.path() / "folder").string(), (files.path() / "pipe").string(),
                                       (files.path() / "missing").string(), ""});
  EXPECT_EQ(counts.added, 2);
  EXPECT_EQ(counts.folders, 1);
  EXPECT_EQ(counts.duplicates, 2);
  ASSERT_EQ(app->items.size(), 2u);
  EXPECT_EQ(app->items[0].path, a);
  EXPECT_EQ(app->items[0].status, "pending");
  EXPECT_EQ(app->items[0].item_id.size(), 32u);
  EXPECT_NE(app->items[0].item_id, app->items[1].item_id);

  // A sent entry does not block the same file; the grey one stays.
  app->items[0].status = "done";
  EXPECT_EQ(app->_add_paths({a.string()}).added, 1);
  ASSERT_EQ(app->items.size(), 3u);
  EXPECT_EQ(app->items[0].status, "done");
  EXPECT_EQ(app->items[2].path, a);

  // A relative path counts from the working folder.
  const fs::path old = fs::current_path();
  fs::current_path(files.path());
  const auto relative = app->_add_paths({"b.txt"});
  fs::current_path(old);
  EXPECT_EQ(relative.duplicates, 1);

  // Rows: name, size, status text, containing folder; the table follows the list order.
  EXPECT_EQ(row_texts(0), (QStringList{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(row_texts(1), (QStringList{"10 B", "10 B", "10 B"}));
  EXPECT_EQ(row_texts(2), (QStringList{"Übertragen", "Bereit", "Bereit"}));
  EXPECT_EQ(row_texts(3).at(0), QString::fromStdString(files.path().string()));
  EXPECT_EQ(Table::row_tag(app->file_table->topLevelItem(0)), "done");
  EXPECT_EQ(Table::row_tag(app->file_table->topLevelItem(1)), "");
  EXPECT_EQ(Table::row_id(app->file_table->topLevelItem(1)), QString::fromStdString(app->items[1].item_id));
}

TEST_F(SendList, SummaryLineCases) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    QString expected;
  };
  const std::int64_t mib15 = 3 * 512 * 1024;
  const std::vector<Case> cases = {
      {{}, "Keine Dateien in der Liste."},
      {{{"pending", mib15}, {"failed", mib15}, {"done", 5}}, "2 bereit · 3.0 MiB · 1 bereits übertragen"},
      {{{"done", 1}, {"done", 2}}, "2 bereits übertragen"},
      {{{"pending", 0}}, "1 bereit · 0 B"},
      {{{"sending", 100}}, "Keine Dateien in der Liste."},
  };
  for (const Case& c : cases) {
    app->items.clear();
    // The summary counts entries whether or not their file still exists.
    for (const auto& [state, size] : c.entries)
      app->items.push_back(QueueItem{random_hex_id(), files.path() / "gone", size, state, {}});
    app->_refresh_queue();
    EXPECT_EQ(summary(), c.expected);
    auto* label = app->findChild<QLabel*>("queue_summary_label");
    EXPECT_EQ(label->text(), c.expected);
    EXPECT_EQ(!app->drop_overlay->isHidden(), c.entries.empty());
  }
  EXPECT_EQ(app->drop_overlay->text(), "Dateien hier ablegen\noder klicken, um auszuwählen");
}

TEST_F(SendList, HandOffTexts) {
  const fs::path a = file("a.txt");
  app->_accept_external_files({a.string(), a.string()});
  EXPECT_EQ(status(), "1 Datei(en) hinzugefügt, 1 bereits als offene Einträge vorhanden.");

  fs::create_directory(files.path() / "dir");
  auto box = answer_next_box();
  app->_accept_external_files({(files.path() / "dir").string()});
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->title, "Zephyrdrop");
  EXPECT_EQ(box->text, "Ordner werden nicht unterstützt. Bitte wähle einzelne Dateien.");
  EXPECT_EQ(status(), "0 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.");

  // An empty hand-off neither shows the window nor changes anything.
  app->hide();
  app->current_var->set("vorher");
  app->_accept_external_files({"", ""});
  EXPECT_FALSE(app->isVisible());
  EXPECT_EQ(status(), "vorher");
  // A real one brings the window back, also through the event channel.
  app->events->post(ev::ExternalFiles{{file("b.txt").string()}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->items.size() == 2; }, 5000));
  EXPECT_TRUE(app->isVisible());
  EXPECT_EQ(status(), "1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.");
}

TEST_F(SendList, RemoveTakesTheSelectedRowsAndClearTakesAll) {
  app->_add_paths({file("a").string(), file("b").string(), file("c").string()});
  app->items[0].status = "done";
  app->_refresh_queue();
  app->file_table->topLevelItem(0)->setSelected(true);
  app->file_table->topLevelItem(2)->setSelected(true);
  QTest::mouseClick(app->remove_button, Qt::LeftButton);
  EXPECT_EQ(row_texts(0), QStringList{"b"});
  EXPECT_EQ(app->file_table->selectedItems().size(), 0);
  QTest::mouseClick(app->clear_button, Qt::LeftButton);
  EXPECT_TRUE(app->items.empty());
  EXPECT_FALSE(app->drop_overlay->isHidden());

  // While a run is under way the list is frozen.
  app->_add_paths({file("d").string()});
  app->sending = true;
  app->_refresh_queue();
  EXPECT_FALSE(app->add_button->isEnabled());
  EXPECT_FALSE(app->remove_button->isEnabled());
  EXPECT_FALSE(app->clear_button->isEnabled());
  app->_clear_files();
  EXPECT_EQ(status(), "Liste kann während der Übertragung nicht geleert werden.");
  app->file_table->topLevelItem(0)->setSelected(true);
  app->_remove_files();
  EXPECT_EQ(app->items.size(), 1u);
  const auto counts = app->_add_paths({file("e").string()});
  EXPECT_EQ(counts.added + counts.folders + counts.duplicates, 0);
  app->sending = false;
}

TEST_F(SendList, DialogAddsTheTypedFiles) {
  const fs::path a = file("chosen one.txt");
  const fs::path b = file("second.txt");
  QString title;
  QTimer::singleShot(0, [&] {
    // The dialog opens inside the click; answer it once it is there.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      timer->stop();
      timer->deleteLater();
      title = dialog->windowTitle();
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(
          QStringLiteral("\"%1\" \"%2\"").arg(QString::fromStdString(a.string()), QString::fromStdString(b.string())));
      QTest::keyClick(name, Qt::Key_Return);
    });
    timer->start(10);
  });
  QTest::mouseClick(app->add_button, Qt::LeftButton);
  EXPECT_EQ(title, "Dateien auswählen");
  ASSERT_EQ(app->items.size(), 2u);
  EXPECT_EQ(status(), "2 Datei(en) zur Liste hinzugefügt.");
}

// Drag-and-drop through the same events the toolkit delivers.
class Drops : public SendList {
 protected:
  QMimeData* urls(const std::vector<fs::path>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const fs::path& p : paths) list << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    data->setUrls(list);
    data_.reset(data);
    return data;
  }
  // Item views take their drag events on the viewport.
  static QWidget* receiver(QWidget* target) {
    if (auto* view = qobject_cast<QAbstractScrollArea*>(target)) return view->viewport();
    return target;
  }
  bool enter(QWidget* target, QMimeData* data, Qt::DropActions possible = Qt::CopyAction | Qt::MoveAction,
             Qt::DropAction* answered = nullptr) {
    QDragEnterEvent event(QPoint(5, 5), possible, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(receiver(target), &event);
    if (answered) *answered = event.dropAction();
    return event.isAccepted();
  }
  void leave(QWidget* target) {
    QDragLeaveEvent event;
    QApplication::sendEvent(receiver(target), &event);
  }
  Qt::DropAction drop(QWidget* target, QMimeData* data) {
    QDropEvent event(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(receiver(target), &event);
    return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
  }
  std::unique_ptr<QMimeData> data_;
};

TEST_F(Drops, FolderAndTwoFilesOnTheReceivedList) {
  fs::create_directory(files.path() / "folder");
  QMimeData* data = urls({files.path() / "folder", file("one.txt"), file("two.txt")});
  app->current_var->set("vorher");
  ASSERT_TRUE(enter(app->received_table, data));
  EXPECT_EQ(status(), "Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");
  EXPECT_EQ(app->drop_overlay->text(), "Loslassen, um Dateien hinzuzufügen");
  EXPECT_EQ(app->file_table->viewport()->cursor().shape(), Qt::CrossCursor);
  auto box = answer_next_box();
  EXPECT_EQ(drop(app->received_table, data), Qt::CopyAction);
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Ordner werden nicht unterstützt. Bitte ziehe nur Dateien hierher.");
  EXPECT_EQ(app->items.size(), 2u);
  EXPECT_EQ(status(), "2 Datei(en) per Drag-and-drop hinzugefügt.");
  EXPECT_FALSE(app->_drop_active);
  EXPECT_EQ(app->file_table->viewport()->cursor().shape(), Qt::ArrowCursor);

  // Again, now with one new file: the duplicates get their tail.
  QMimeData* again = urls({files.path() / "one.txt", files.path() / "two.txt", file("three.txt")});
  enter(app->device_card, again);
  drop(app->device_card, again);
  EXPECT_EQ(status(), "1 Datei(en) per Drag-and-drop hinzugefügt. (2 bereits vorhanden)");
}

TEST_F(Drops, OnlyDuplicatesAndDuplicatesWithAFolder) {
  const fs::path a = file("a.txt");
  app->_add_paths({a.string()});
  app->current_var->set("vorher");
  QMimeData* data = urls({a});
  enter(app->file_table, data);
  drop(app->file_table, data);
  EXPECT_EQ(status(), "Diese Dateien sind bereits als offene Einträge vorhanden.");

  fs::create_directory(files.path() / "folder");
  app->current_var->set("vorher");
  QMimeData* with_folder = urls({a, files.path() / "folder"});
  enter(app->file_table, with_folder);
  auto box = answer_next_box();
  drop(app->file_table, with_folder);
  EXPECT_TRUE(box->seen);
  EXPECT_EQ(status(), "vorher");
}

TEST_F(Drops, LeavingRestoresTheStatusLineAfterTheTimerUnlessAnEnterFollows) {
  QMimeData* data = urls({file("a.txt")});
  app->current_var->set("vorher");
  enter(app->send_card, data);
  // Moving to the next target: a leave and an enter, no flicker.
  leave(app->send_card);
  enter(app->file_area, data);
  QTest::qWait(300);
  EXPECT_TRUE(app->_drop_active);
  EXPECT_EQ(status(), "Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");
  leave(app->file_area);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->_drop_active; }, 3000));
  EXPECT_EQ(status(), "vorher");
  EXPECT_EQ(app->drop_overlay->text(), "Dateien hier ablegen\noder klicken, um auszuwählen");

  // A text that replaced the drag text meanwhile stays.
  enter(app->send_card, data);
  leave(app->send_card);
  app->current_var->set("anderes");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->_drop_active; }, 3000));
  EXPECT_EQ(status(), "anderes");
}

TEST_F(Drops, AnswersCopySoThatTheSourceNeverDeletesAndRefusesDuringARun) {
  QMimeData* data = urls({file("a.txt")});
  Qt::DropAction answered = Qt::IgnoreAction;
  EXPECT_TRUE(enter(app->file_table, data, Qt::CopyAction | Qt::MoveAction, &answered));
  EXPECT_EQ(answered, Qt::CopyAction);
  // A source that would only move its files is refused.
  EXPECT_FALSE(enter(app->file_table, data, Qt::MoveAction));
  // A drag without local files is no drag of files.
  auto* text = new QMimeData;
  text->setText("hallo");
  std::unique_ptr<QMimeData> owned(text);
  EXPECT_FALSE(enter(app->file_table, text));
  leave(app->file_table);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->_drop_active; }, 3000));

  app->sending = true;
  app->current_var->set("läuft");
  enter(app->file_table, data);
  EXPECT_FALSE(app->_drop_active);
  EXPECT_EQ(status(), "läuft");
  drop(app->file_table, data);
  EXPECT_EQ(status(), "Während einer Übertragung kann die Liste nicht verändert werden.");
  EXPECT_TRUE(app->items.empty());
  app->sending = false;
}

// The bar's picture, pixel by pixel.
TEST(SegmentedProgressBarTest, GapsOfTwoPixelsUpToSixteenSegmentsThenOne) {
  ensure_qapplication();
  struct Case {
    int segments;
    int width;
    int gap;
  };
  for (const Case& c : {Case{16, 16 * 20 + 15 * 2, 2}, Case{17, 17 * 20 + 16, 1}, Case{1, 50, 0}}) {
    SegmentedProgressBar bar(nullptr, 12);
    bar.resize(c.width, 12);
    QStringList ids;
    for (int i = 0; i < c.segments; ++i) ids << QString::number(i);
    bar.set_segments(ids);
    const QImage empty = bar.grab().toImage();
    EXPECT_EQ(QColor(empty.pixel(0, 0)), SegmentedProgressBar::TRACK);
    bar.complete_all();
    const QImage full = bar.grab().toImage();
    for (int y : {0, 11}) {
      // No outline: the corner and the edges are fill.
      EXPECT_EQ(QColor(full.pixel(0, y)), SegmentedProgressBar::FILL);
      EXPECT_EQ(QColor(full.pixel(19, y)), SegmentedProgressBar::FILL);
      if (c.gap > 0) {
        EXPECT_EQ(QColor(full.pixel(20, y)), SegmentedProgressBar::SEPARATOR) << c.segments;
        EXPECT_EQ(QColor(full.pixel(19 + c.gap, y)), SegmentedProgressBar::SEPARATOR) << c.segments;
        EXPECT_EQ(QColor(full.pixel(20 + c.gap, y)), SegmentedProgressBar::FILL) << c.segments;
      }
      EXPECT_EQ(QColor(full.pixel(c.width - 1, y)), SegmentedProgressBar::FILL);
    }
  }
  // Half a segment filled, the rest track; unknown ids are ignored; values are clamped.
  SegmentedProgressBar bar(nullptr, 12);
  bar.resize(202, 12);
  bar.set_segments({"a", "b"});
  bar.set_progress("a", 50);
  bar.set_progress("zzz", 70);
  bar.set_progress("b", 250);
  EXPECT_EQ(bar.progress("b"), 100.0);
  const QImage half = bar.grab().toImage();
  EXPECT_EQ(QColor(half.pixel(49, 5)), SegmentedProgressBar::FILL);
  EXPECT_EQ(QColor(half.pixel(51, 5)), SegmentedProgressBar::TRACK);
  EXPECT_EQ(QColor(half.pixel(100, 5)), SegmentedProgressBar::SEPARATOR);
  EXPECT_EQ(QColor(half.pixel(102, 5)), SegmentedProgressBar::FILL);
  bar.set_progress("b", -5);
  EXPECT_EQ(bar.progress("b"), 0.0);
}

// A run against a real peer: a second Runtime on another loopback port, paired by matching records.
class Transfer : public SendList {
 protected:
  void SetUp() override {
    SendList::SetUp();
    std::string own_id;
    {
      own_id = app->config_store->identity().device_id;
    }
    const std::string token = "tok-" + random_hex_id();
    peer.store->add_peer(Peer{own_id, "Arbeitsplatz", token, "desktop", "linux", "127.0.0.1", HTTP_PORT});
    app->config_store->add_peer(Peer{kPeerId, "Laptop", token, "desktop", "linux", "127.0.0.1", kPeerPort});
    peer.start();
  }

  void press_send() { QTest::mouseClick(app->send_button, Qt::LeftButton); }
  bool wait_idle(double seconds = 20) {
    return QTest::qWaitFor([&] { return !app->sending; }, static_cast<int>(seconds * 1000));
  }
  fs::path received(const std::string& name) const { return home / "Downloads" / "Zephyrdrop" / name; }
  QStringList segments() const { return app->transfer_progress->segments(); }
  double progress(const QueueItem& item) const {
    return app->transfer_progress->progress(QString::fromStdString(item.item_id));
  }

  Node peer{kPeerId, "Laptop", kPeerPort};
};

TEST_F(Transfer, SecondUploadFailsThenTheSecondPressSendsTheRest) {
  const fs::path second = file("zwei.bin", 3 * 1024 * 1024);
  app->_add_paths({file("eins.bin", 1536 * 1024).string(), second.string(), file("drei.bin", 2048).string()});
  // The second entry stops being readable as a file after it was added; it still exists, so it is a candidate.
  fs::remove(second);
  fs::create_directory(second);

  press_send();
  EXPECT_TRUE(app->sending);
  EXPECT_EQ(status(), "Prüfe Erreichbarkeit von Laptop …");
  EXPECT_FALSE(app->add_button->isEnabled());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "failed", "pending"}));
  EXPECT_FALSE(app->items[1].error.empty());
  EXPECT_EQ(status(), "Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  QCoreApplication::processEvents();
  EXPECT_EQ(row_texts(2), (QStringList{"Übertragen", "Fehler – erneut versuchen", "Bereit"}));
  EXPECT_EQ(Table::row_tag(app->file_table->topLevelItem(0)), "done");
  EXPECT_EQ(Table::row_tag(app->file_table->topLevelItem(1)), "failed");
  EXPECT_EQ(summary(), "2 bereit · 3.0 MiB · 1 bereits übertragen");
  // The bar: one segment per file, the first full, the failed one as far as it got, the last empty.
  ASSERT_EQ(segments().size(), 3);
  EXPECT_EQ(progress(app->items[0]), 100.0);
  EXPECT_EQ(progress(app->items[1]), 0.0);
  EXPECT_EQ(progress(app->items[2]), 0.0);
  EXPECT_EQ(fs::file_size(received("eins.bin")), 1536u * 1024u);
  EXPECT_FALSE(fs::exists(received("drei.bin")));
  EXPECT_NE(log().indexOf("An Laptop gesendet: eins.bin (1.5 MiB)"), -1) << log().toStdString();

  // Put the file back: the next press sends the second and the third, in list order.
  fs::remove(second);
  write_bytes(second, 3 * 1024 * 1024);
  press_send();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "done", "done"}));
  EXPECT_TRUE(app->items[1].error.empty());
  EXPECT_EQ(segments(), (QStringList{QString::fromStdString(app->items[1].item_id),
                                     QString::fromStdString(app->items[2].item_id)}));
  EXPECT_EQ(progress(app->items[1]), 100.0);
  EXPECT_EQ(progress(app->items[2]), 100.0);
  EXPECT_EQ(status(), "Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  EXPECT_EQ(fs::file_size(received("zwei.bin")), 3u * 1024u * 1024u);
  EXPECT_TRUE(fs::exists(received("drei.bin")));
  EXPECT_EQ(summary(), "3 bereits übertragen");

  // Nothing left to send.
  auto box = answer_next_box();
  app->_start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Keine noch zu übertragenden Dateien in der Liste.");
}

TEST_F(Transfer, HandOffDuringARunJoinsAfterItWithoutAMessage) {
  app->_add_paths({file("a.bin", 4096).string(), file("b.bin", 0).string()});
  const fs::path later = file("später.txt");
  press_send();
  // Posted before the pump can run again, so it is handled while the run is still under way.
  app->events->post(ev::ExternalFiles{{later.string(), later.string()}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->_deferred_external_paths.size() == 2; }, 10000));
  EXPECT_EQ(app->items.size(), 2u);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(app->items.size(), 3u);
  EXPECT_EQ(app->items[2].path, later);
  EXPECT_EQ(app->items[2].status, "pending");
  EXPECT_TRUE(app->_deferred_external_paths.empty());
  EXPECT_EQ(status(), "Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  // The empty file's segment was filled by the completion.
  EXPECT_EQ(progress(app->items[1]), 100.0);
  EXPECT_EQ(fs::file_size(received("b.bin")), 0u);
}

TEST_F(Transfer, AFileDeletedBeforeThePressIsNoCandidate) {
  const fs::path gone = file("weg.bin");
  app->_add_paths({gone.string(), file("da.bin").string()});
  fs::remove(gone);
  press_send();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"pending", "done"}));
  EXPECT_EQ(segments(), QStringList{QString::fromStdString(app->items[1].item_id)});
  // It still counts in the summary, but nothing is left to send.
  EXPECT_EQ(summary(), "1 bereit · 10 B · 1 bereits übertragen");
  auto box = answer_next_box();
  app->_start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Keine noch zu übertragenden Dateien in der Liste.");
}

TEST_F(Transfer, FailedCheckStartsNothing) {
  peer.rt->stop();
  peer.started = false;
  app->_add_paths({file("a.bin").string()});
  auto box = answer_next_box();
  press_send();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->seen; }, 5000));
  EXPECT_EQ(box->title, "Zephyrdrop");
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  EXPECT_FALSE(box->text.isEmpty());
  EXPECT_EQ(status(), "Übertragung nicht gestartet – Zielgerät nicht erreichbar.");
  EXPECT_EQ(statuses(), std::vector<std::string>{"pending"});
  EXPECT_TRUE(app->add_button->isEnabled());
}

TEST_F(Transfer, NoTargetWithTwoPairedDevices) {
  app->config_store->add_peer(
      Peer{"11111111-2222-4333-8444-555555555555", "Handy", "t", "android", "android", "127.0.0.2", HTTP_PORT});
  app->_add_paths({file("a.bin").string()});
  auto box = answer_next_box();
  app->_start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Wähle ein gekoppeltes Zielgerät.");
  EXPECT_FALSE(app->sending);
}

// The reactions of the pump, fed directly: selection kept, partial segments kept, incoming display.
TEST_F(SendList, RunEventsKeepTheSelectionAndTheFailedSegment) {
  app->_add_paths({file("a").string(), file("b").string(), file("c").string()});
  const std::string a = app->items[0].item_id, b = app->items[1].item_id, c = app->items[2].item_id;
  app->file_table->topLevelItem(2)->setSelected(true);
  app->sending = true;
  app->transfer_progress->set_segments(
      {QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(c)});
  app->events->post(ev::QueueStatus{a, "sending", ""});
  app->events->post(ev::TransferProgress{a, 100});
  app->events->post(ev::QueueStatus{a, "done", ""});
  app->events->post(ev::QueueStatus{b, "sending", ""});
  app->events->post(ev::TransferProgress{b, 40});
  app->events->post(ev::QueueStatus{b, "failed", "kaputt"});
  app->events->post(ev::SendFinished{false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->sending; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "failed", "pending"}));
  EXPECT_EQ(app->items[1].error, "kaputt");
  EXPECT_EQ(app->transfer_progress->progress(QString::fromStdString(b)), 40.0);
  ASSERT_EQ(app->file_table->selectedItems().size(), 1);
  EXPECT_EQ(Table::row_id(app->file_table->selectedItems().front()), QString::fromStdString(c));
}

TEST_F(SendList, IncomingUploadShowsOnTheBarAndTheStatusLine) {
  app->events->post(ev::IncomingStart{"Handy", "foto.jpg", 4 * 1024 * 1024});
  app->events->post(ev::IncomingProgress{"foto.jpg", 1024 * 1024, 4 * 1024 * 1024});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->events->size() == 0; }, 3000));
  EXPECT_EQ(app->transfer_progress->segments(), QStringList{"__incoming__"});
  EXPECT_EQ(app->transfer_progress->progress("__incoming__"), 25.0);
  EXPECT_EQ(status(), "Empfange foto.jpg · 1.0 MiB / 4.0 MiB");

  app->events->post(ev::IncomingStart{"Handy", "text.txt", -1});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->events->size() == 0; }, 3000));
  EXPECT_EQ(status(), "Empfang von Handy: text.txt · unbekannt");
  app->events->post(ev::IncomingProgress{"text.txt", 2048, -1});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->events->size() == 0; }, 3000));
  EXPECT_EQ(status(), "Empfange text.txt · 2.0 KiB");
  EXPECT_EQ(app->transfer_progress->progress("__incoming__"), 0.0);
}

}  // namespace
}  // namespace zd::test
