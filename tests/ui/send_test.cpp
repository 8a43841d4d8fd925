// The send list on the real window over the fake service, and the transfer run against a second Runtime on
// loopback as the peer.
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <variant>

#include "common/constants.h"
#include "service/runtime.h"
#include "service/service_node.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "support/holding_proxy.h"
#include "ui/segmented_progress_bar.h"
#include "ui/tables.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

// Drives the real window with clicks, drag events and posted events, and reads the outcome from
// the list, the widgets, the status line and the log. SendList and Drops run on the fake service,
// where a run is merely pretended through set_running() and events put into the channel. Transfer
// pairs the app with a second node on loopback, so that files really travel, and CancelInWindow
// puts a relay between the two. Events reach the window only while the Qt event loop turns, which
// is why results are awaited with qWaitFor and not read straight after posting. An expected
// message box has to be announced with answer_next_box() before the action that opens it.
constexpr std::uint16_t PEER_PORT = 18765;
// The id the second node runs under and the one the app's peer record carries; the two must be
// equal for the record to fit the node.
const std::string PEER_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Writes in blocks of 64 KiB, the last one cut to what is left: 10 bytes are one short write, 1536
// KiB are 24 full blocks. With size 0 the loop does not run and an empty file remains.
void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * 1024, 'z');
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The send card on the fake service (these cases send nothing); the transfer cases below on the real one.
class SendList : public AppFixture {
 protected:
  // The choice of service is a virtual call, which works here because gtest runs SetUp on the
  // finished object. Derived fixtures call this first and then find a window that is already
  // shown.
  void SetUp() override {
    AppFixture::SetUp();
    if (on_real_service())
      make_app();
    else
      make_app_on_fake();
    app->show();
  }
  // Transfer overrides this to get the real service; nothing else in SetUp differs between the
  // two.
  virtual bool on_real_service() const { return false; }

  // A file of the given size in the fixture's folder.
  fs::path file(const std::string& name, std::size_t size = 10) {
    // Written before it is resolved, since canonical() fails on a path that does not exist. The
    // result can be compared directly with an entry's path.
    const fs::path path = files.path() / name;
    write_bytes(path, size);
    return fs::canonical(path);
  }

  QString status() const { return app->status().get(); }
  QString summary() const { return child<QLabel>(app, "queue_summary_label")->text(); }
  // Reads one column over the rows as displayed, so it shows whether the table has caught up with
  // the list, which statuses() cannot tell.
  QStringList row_texts(int column) const {
    QStringList texts;
    for (int i = 0; i < child<Table>(app, "file_table")->topLevelItemCount(); ++i)
      texts << child<Table>(app, "file_table")->topLevelItem(i)->text(column);
    return texts;
  }
  // The states from the list itself, by their names. They can be ahead of the table, which is why
  // tests that compare both let pending events run in between.
  std::vector<std::string> statuses() const {
    std::vector<std::string> all;
    for (const SendEntry& entry : app->send_panel().list().entries()) all.push_back(file_state_name(entry.state));
    return all;
  }

  // Changes the entry behind the panel's back: the widgets do not follow until refresh_queue() or
  // another panel action redraws them.
  void set_state(std::size_t index, EntryState state) {
    zd::SendList& list = app->send_panel().list();
    list.apply_status(list.entries().at(index).item_id, state, {});
  }

  TempDir files;
};

TEST_F(SendList, AddingResolvesLinksAndCountsFoldersAndOpenDuplicates) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a FIFO, which Windows has not";
#else
  const fs::path a = file("a.txt");
  const fs::path b = file("b.txt");
  fs::create_symlink(a, files.path() / "link-to-a");
  fs::create_directory(files.path() / "folder");
  ASSERT_EQ(::mkfifo((files.path() / "pipe").c_str(), 0600), 0);

  // Of the eight paths, a.txt and the first b.txt join, the link and the second b.txt are
  // duplicates, and the folder has its own counter. The pipe, the missing file and the empty
  // string are in none of the three.
  const auto counts = app->send_panel().add_paths(
      {a.string(), (files.path() / "link-to-a").string(), b.string(), b.string(), (files.path() / "folder").string(),
       (files.path() / "pipe").string(), (files.path() / "missing").string(), ""});
  EXPECT_EQ(counts.added, 2);
  EXPECT_EQ(counts.folders, 1);
  EXPECT_EQ(counts.duplicates, 2);
  ASSERT_EQ(app->send_panel().list().entries().size(), 2u);
  EXPECT_EQ(app->send_panel().list().entries()[0].path, a);
  EXPECT_EQ(app->send_panel().list().entries()[0].state, EntryState::pending);
  EXPECT_EQ(app->send_panel().list().entries()[0].item_id.size(), 32u);
  // Ids have to differ between entries, since statuses, progress and table rows are all matched by
  // id.
  EXPECT_NE(app->send_panel().list().entries()[0].item_id, app->send_panel().list().entries()[1].item_id);

  // A sent entry does not block the same file; the grey one stays.
  set_state(0, EntryState::done);
  EXPECT_EQ(app->send_panel().add_paths({a.string()}).added, 1);
  ASSERT_EQ(app->send_panel().list().entries().size(), 3u);
  EXPECT_EQ(app->send_panel().list().entries()[0].state, EntryState::done);
  EXPECT_EQ(app->send_panel().list().entries()[2].path, a);

  // A relative path counts from the working folder.
  const fs::path old = fs::current_path();
  fs::current_path(files.path());
  const auto relative = app->send_panel().add_paths({"b.txt"});
  fs::current_path(old);
  // "b.txt" resolves to the file whose entry is still pending, so it counts as a duplicate and the
  // list stays at three entries.
  EXPECT_EQ(relative.duplicates, 1);

  // Rows: name, size, status text, containing folder; the table follows the list order.
  EXPECT_EQ(row_texts(0), (QStringList{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(row_texts(1), (QStringList{"10 B", "10 B", "10 B"}));
  EXPECT_EQ(row_texts(2), (QStringList{"Übertragen", "Bereit", "Bereit"}));
  EXPECT_EQ(row_texts(3).at(0), QString::fromStdString(files.path().string()));
  // The tag follows the state: a sent row carries "done" and a waiting row carries none.
  EXPECT_EQ(Table::row_tag(child<Table>(app, "file_table")->topLevelItem(0)), "done");
  EXPECT_EQ(Table::row_tag(child<Table>(app, "file_table")->topLevelItem(1)), "");
  // The row's id is the entry's item id. Selection and removal depend on this link, as two rows
  // can show the same name.
  EXPECT_EQ(Table::row_id(child<Table>(app, "file_table")->topLevelItem(1)),
            QString::fromStdString(app->send_panel().list().entries()[1].item_id));
#endif
}

// The summary's rules are the list's own (send_list_test); the card shows them and hides the overlay.
TEST_F(SendList, TheSummaryLineAndTheOverlayFollowTheList) {
  EXPECT_EQ(summary(), "Keine Dateien in der Liste.");
  EXPECT_FALSE(child<QLabel>(app, "drop_overlay")->isHidden());
  EXPECT_EQ(child<QLabel>(app, "drop_overlay")->text(), "Dateien hier ablegen\noder klicken, um auszuwählen");
  app->send_panel().add_paths({file("a", 3 * 512 * 1024).string(), file("b", 5).string()});
  set_state(1, EntryState::done);
  // Entries count whether or not their file still exists.
  fs::remove(files.path() / "a");
  app->send_panel().refresh_queue();
  // The first file holds 1.5 MiB and is already deleted, yet it counts with the size it had when
  // it was added. The 5 bytes of the sent entry are not part of the sum.
  EXPECT_EQ(summary(), "1 bereit · 1.5 MiB · 1 bereits übertragen");
  EXPECT_TRUE(child<QLabel>(app, "drop_overlay")->isHidden());
  app->send_panel().clear_files();
  EXPECT_EQ(summary(), "Keine Dateien in der Liste.");
  EXPECT_FALSE(child<QLabel>(app, "drop_overlay")->isHidden());
}

TEST_F(SendList, HandOffTexts) {
  const fs::path a = file("a.txt");
  // The same path twice in one hand-off: the first joins, the second meets the entry just made and
  // is counted as already there.
  app->send_panel().accept_external_files({a.string(), a.string()});
  EXPECT_EQ(status(), "1 Datei(en) hinzugefügt, 1 bereits als offene Einträge vorhanden.");

  fs::create_directory(files.path() / "dir");
  // Prepared before the call, because the box appears inside it; box->seen tells afterwards
  // whether one came.
  auto box = answer_next_box();
  app->send_panel().accept_external_files({(files.path() / "dir").string()});
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->title, "Zephyrdrop");
  EXPECT_EQ(box->text, "Ordner werden nicht unterstützt. Bitte wähle einzelne Dateien.");
  // The folder is reported in the box, and the status line still gives the count of added files,
  // here 0.
  EXPECT_EQ(status(), "0 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.");

  // An empty hand-off neither shows the window nor changes anything.
  app->hide();
  app->status().set("vorher");
  // Two empty strings, not an empty list: blank paths are dropped before it is decided whether
  // there is something to show.
  app->send_panel().accept_external_files({"", ""});
  EXPECT_FALSE(app->isVisible());
  EXPECT_EQ(status(), "vorher");
  // A real one brings the window back, also through the event channel.
  app->services().events->post(ev::ExternalFiles{{file("b.txt").string()}});
  // qWaitFor keeps the event loop turning, which lets the pump take the event from the channel; a
  // plain loop would wait in vain.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->send_panel().list().entries().size() == 2; }, 5000));
  EXPECT_TRUE(app->isVisible());
  EXPECT_EQ(status(), "1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.");
  // What could not be taken is named, so that a person sees why fewer arrived than were handed over.
  app->send_panel().accept_external_files({file("c.txt").string(), (home / "fehlt.txt").string(), "/dev/null"});
  // The names are shown as the system writes paths, with backslashes on Windows.
  EXPECT_EQ(status(), "1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt. Nicht gefunden oder keine Datei: " +
                          QDir::toNativeSeparators(QString::fromStdString((home / "fehlt.txt").string())) + ", " +
                          QDir::toNativeSeparators("/dev/null") + ".");
}

TEST_F(SendList, RemoveTakesTheSelectedRowsAndClearTakesAll) {
  app->send_panel().add_paths({file("a").string(), file("b").string(), file("c").string()});
  // Row 0 is a sent entry, so the removal below covers a done and a pending one together; the
  // state makes no difference to it.
  set_state(0, EntryState::done);
  app->send_panel().refresh_queue();
  child<Table>(app, "file_table")->topLevelItem(0)->setSelected(true);
  child<Table>(app, "file_table")->topLevelItem(2)->setSelected(true);
  QTest::mouseClick(child<QPushButton>(app, "remove_button"), Qt::LeftButton);
  EXPECT_EQ(row_texts(0), QStringList{"b"});
  // The rows are rebuilt without carrying the selection to the row that is left, so a second click
  // would not take "b" as well.
  EXPECT_EQ(child<Table>(app, "file_table")->selectedItems().size(), 0);
  QTest::mouseClick(child<QPushButton>(app, "clear_button"), Qt::LeftButton);
  EXPECT_TRUE(app->send_panel().list().entries().empty());
  EXPECT_FALSE(child<QLabel>(app, "drop_overlay")->isHidden());

  // While a run is under way the list is frozen.
  app->send_panel().add_paths({file("d").string()});
  // Sets the running state without a run behind it. The buttons are checked after refresh_queue().
  app->send_panel().set_running(true);
  app->send_panel().refresh_queue();
  EXPECT_FALSE(child<QPushButton>(app, "add_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(app, "remove_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(app, "clear_button")->isEnabled());
  app->send_panel().clear_files();
  EXPECT_EQ(status(), "Liste kann während der Übertragung nicht geleert werden.");
  // The methods are called directly here, as the disabled buttons would swallow a click. The
  // refusal therefore has to sit in the panel's methods as well as in the buttons.
  child<Table>(app, "file_table")->topLevelItem(0)->setSelected(true);
  app->send_panel().remove_files();
  EXPECT_EQ(app->send_panel().list().entries().size(), 1u);
  const auto counts = app->send_panel().add_paths({file("e").string()});
  // A refused call reports zero in all three counters; the new file is not even counted as a
  // duplicate or put aside.
  EXPECT_EQ(counts.added + counts.folders + counts.duplicates, 0);
  // Ends the pretended run by hand, since no SendFinished event will come to do it.
  app->send_panel().set_running(false);
}

TEST_F(SendList, DialogAddsTheChosenFiles) {
  const fs::path a = file("chosen one.txt");
  const fs::path b = file("second.txt");
  QString title;
  // The answer has to be in place before the click, because the dialog is asked for while the
  // click is handled. The callback records the title it was asked with.
  FileDialogs::answer_next({a.string(), b.string()}, [&](const FileDialogs::Asked& asked) { title = asked.title; });
  QTest::mouseClick(child<QPushButton>(app, "add_button"), Qt::LeftButton);
  EXPECT_EQ(title, "Dateien auswählen");
  ASSERT_EQ(app->send_panel().list().entries().size(), 2u);
  EXPECT_EQ(status(), "2 Datei(en) zur Liste hinzugefügt.");

  // The overlay over the empty list asks too; a cancelled choice changes nothing.
  app->send_panel().clear_files();
  app->status().set("vorher");
  bool asked = false;
  // An empty answer stands for a cancelled dialog; the flag proves that the overlay did ask and
  // that the unchanged list is not just a missed click.
  FileDialogs::answer_next({}, [&](const FileDialogs::Asked&) { asked = true; });
  QTest::mouseClick(child<QLabel>(app, "drop_overlay"), Qt::LeftButton);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(app->send_panel().list().entries().empty());
  EXPECT_EQ(status(), "vorher");
}

// Drag-and-drop through the same events the toolkit delivers.
class Drops : public SendList {
 protected:
  // The fixture owns the data, and each call frees what the call before returned. A test must
  // therefore be done with the old pointer before it asks for a new one; the events do not take
  // ownership.
  QMimeData* urls(const std::vector<fs::path>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const fs::path& p : paths) list << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    data->setUrls(list);
    data_.reset(data);
    return data;
  }
  // As the toolkit routes a drag over `target`: to the first of it (item views: their viewport) and its
  // parents that takes drops.
  static QWidget* receiver(QWidget* target) {
    QWidget* widget = target;
    // Item views get their drag events on the viewport, the widget inside the frame, so the search
    // starts there and not at the view.
    if (auto* view = qobject_cast<QAbstractScrollArea*>(target)) widget = view->viewport();
    while (widget && !widget->acceptDrops() && !widget->isWindow()) widget = widget->parentWidget();
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. If nothing
    // up to the window takes drops, the failure names the widget the test started from.
    EXPECT_TRUE(widget && widget->acceptDrops()) << target->objectName().toStdString() << " takes no drags";
    return widget;
  }
  // Returns whether the drag was accepted. `possible` is what the source offers, and `answered`,
  // if given, receives the action the window chose from it.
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
  // Gives IgnoreAction for a refused drop, so that the action left in an unaccepted event is not
  // mistaken for an answer.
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
  app->status().set("vorher");
  // The received list is not the send list, yet it takes the drag: files may be let go anywhere on
  // the window and still join the send list.
  ASSERT_TRUE(enter(child<Table>(app, "received_table"), data));
  EXPECT_EQ(status(), "Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");
  EXPECT_EQ(child<QLabel>(app, "drop_overlay")->text(), "Loslassen, um Dateien hinzuzufügen");
  // The cross cursor is set on the send table although the drag is over another one; it shows
  // where the files will end up.
  EXPECT_EQ(child<Table>(app, "file_table")->viewport()->cursor().shape(), Qt::CrossCursor);
  auto box = answer_next_box();
  EXPECT_EQ(drop(child<Table>(app, "received_table"), data), Qt::CopyAction);
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Ordner werden nicht unterstützt. Bitte ziehe nur Dateien hierher.");
  // The folder does not spoil the drop: the box names it, and the two files beside it are added
  // all the same.
  EXPECT_EQ(app->send_panel().list().entries().size(), 2u);
  EXPECT_EQ(status(), "2 Datei(en) per Drag-and-drop hinzugefügt.");
  EXPECT_FALSE(app->send_panel().drop_active());
  EXPECT_EQ(child<Table>(app, "file_table")->viewport()->cursor().shape(), Qt::ArrowCursor);

  // Again, now with one new file: the duplicates get their tail.
  QMimeData* again = urls({files.path() / "one.txt", files.path() / "two.txt", file("three.txt")});
  enter(child<QFrame>(app, "device_card"), again);
  drop(child<QFrame>(app, "device_card"), again);
  EXPECT_EQ(status(), "1 Datei(en) per Drag-and-drop hinzugefügt. (2 bereits vorhanden)");
}

TEST_F(Drops, OnlyDuplicatesAndDuplicatesWithAFolder) {
  const fs::path a = file("a.txt");
  app->send_panel().add_paths({a.string()});
  app->status().set("vorher");
  QMimeData* data = urls({a});
  enter(child<Table>(app, "file_table"), data);
  drop(child<Table>(app, "file_table"), data);
  EXPECT_EQ(status(), "Diese Dateien sind bereits als offene Einträge vorhanden.");

  fs::create_directory(files.path() / "folder");
  app->status().set("vorher");
  QMimeData* with_folder = urls({a, files.path() / "folder"});
  enter(child<Table>(app, "file_table"), with_folder);
  auto box = answer_next_box();
  drop(child<Table>(app, "file_table"), with_folder);
  EXPECT_TRUE(box->seen);
  // The enter had put the drag text on the status line. The box already explains this drop, so the
  // earlier text returns instead of the message about duplicates.
  EXPECT_EQ(status(), "vorher");
}

TEST_F(Drops, LeavingRestoresTheStatusLineAfterTheTimerUnlessAnEnterFollows) {
  QMimeData* data = urls({file("a.txt")});
  app->status().set("vorher");
  enter(child<QFrame>(app, "device_card"), data);
  // Moving from the rest of the window onto the send card: a leave and an enter, no flicker.
  leave(child<QFrame>(app, "device_card"));
  // This enter comes before the loop has turned since the leave, as when the pointer crosses from
  // one widget to the next.
  enter(child<QWidget>(app, "file_area"), data);
  // Gives the restore that the leave set off time to happen; the drag must still be active
  // afterwards, so the second enter has to have called it off.
  QTest::qWait(300);
  EXPECT_TRUE(app->send_panel().drop_active());
  EXPECT_EQ(status(), "Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");
  leave(child<QWidget>(app, "file_area"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->send_panel().drop_active(); }, 3000));
  EXPECT_EQ(status(), "vorher");
  EXPECT_EQ(child<QLabel>(app, "drop_overlay")->text(), "Dateien hier ablegen\noder klicken, um auszuwählen");

  // A text that replaced the drag text meanwhile stays.
  enter(child<QFrame>(app, "send_card"), data);
  leave(child<QFrame>(app, "send_card"));
  // Set after the leave but before the drag ends by the timer. The old text is put back only while
  // the drag text is still showing, so "anderes" survives.
  app->status().set("anderes");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->send_panel().drop_active(); }, 3000));
  EXPECT_EQ(status(), "anderes");
}

TEST_F(Drops, AnswersCopySoThatTheSourceNeverDeletesAndRefusesDuringARun) {
  QMimeData* data = urls({file("a.txt")});
  Qt::DropAction answered = Qt::IgnoreAction;
  EXPECT_TRUE(enter(child<Table>(app, "file_table"), data, Qt::CopyAction | Qt::MoveAction, &answered));
  // Copy is answered although the source allows a move too. After a move the source may delete its
  // files, and the user would lose the originals.
  EXPECT_EQ(answered, Qt::CopyAction);
  // A source that would only move its files is refused.
  EXPECT_FALSE(enter(child<Table>(app, "file_table"), data, Qt::MoveAction));
  // A drag without local files is no drag of files.
  auto* text = new QMimeData;
  text->setText("hallo");
  // Owned here and not through urls(), because that would free `data`, which is needed again
  // further down.
  std::unique_ptr<QMimeData> owned(text);
  EXPECT_FALSE(enter(child<Table>(app, "file_table"), text));
  // The first enter left a drag active. It has to be over before the run starts, otherwise
  // drop_active() below would still be true from that one.
  leave(child<Table>(app, "file_table"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->send_panel().drop_active(); }, 3000));

  app->send_panel().set_running(true);
  app->status().set("läuft");
  // During a run the drag leaves the status line alone; the refusal is put there when the files
  // are let go, and the list stays empty.
  enter(child<Table>(app, "file_table"), data);
  EXPECT_FALSE(app->send_panel().drop_active());
  EXPECT_EQ(status(), "läuft");
  drop(child<Table>(app, "file_table"), data);
  EXPECT_EQ(status(), "Während einer Übertragung kann die Liste nicht verändert werden.");
  EXPECT_TRUE(app->send_panel().list().entries().empty());
  app->send_panel().set_running(false);
}

// The bar's picture, pixel by pixel.
TEST(SegmentedProgressBarTest, GapsOfTwoPixelsUpToSixteenSegmentsThenOne) {
  // Widgets need a QApplication, and this test has no window fixture that would have made one.
  ensure_qapplication();
  struct Case {
    int segments;
    int width;
    int gap;
  };
  // The widths are chosen so that each segment is exactly 20 pixels wide: 16 × 20 + 15 × 2 = 350
  // and 17 × 20 + 16 × 1 = 356. The single segment takes all 50 pixels and has no gap.
  for (const Case& c : {Case{16, 16 * 20 + 15 * 2, 2}, Case{17, 17 * 20 + 16, 1}, Case{1, 50, 0}}) {
    SegmentedProgressBar bar(nullptr, 12);
    bar.resize(c.width, 12);
    QStringList ids;
    for (int i = 0; i < c.segments; ++i) ids << QString::number(i);
    bar.set_segments(ids);
    const QImage empty = bar.grab().toImage();
    // Before any progress even the first pixel is track, so the fill found later comes from
    // complete_all().
    EXPECT_EQ(QColor(empty.pixel(0, 0)), SegmentedProgressBar::TRACK);
    bar.complete_all();
    const QImage full = bar.grab().toImage();
    for (int y : {0, 11}) {
      // No outline: the corner and the edges are fill.
      EXPECT_EQ(QColor(full.pixel(0, y)), SegmentedProgressBar::FILL);
      EXPECT_EQ(QColor(full.pixel(19, y)), SegmentedProgressBar::FILL);
      if (c.gap > 0) {
        // The first segment covers x 0 to 19. With a gap of 2 the separator is at 20 and 21 and
        // the next fill starts at 22; with a gap of 1 it is at 20 alone and the fill starts at 21.
        EXPECT_EQ(QColor(full.pixel(20, y)), SegmentedProgressBar::SEPARATOR) << c.segments;
        EXPECT_EQ(QColor(full.pixel(19 + c.gap, y)), SegmentedProgressBar::SEPARATOR) << c.segments;
        EXPECT_EQ(QColor(full.pixel(20 + c.gap, y)), SegmentedProgressBar::FILL) << c.segments;
      }
      EXPECT_EQ(QColor(full.pixel(c.width - 1, y)), SegmentedProgressBar::FILL);
    }
  }
  // Half a segment filled, the rest track; unknown ids are ignored; values are clamped.
  SegmentedProgressBar bar(nullptr, 12);
  // 202 = 100 + 2 + 100: segment a is x 0 to 99, the separator 100 and 101, and b starts at 102.
  // Half of a ends at x 50, so 49 is fill and 51 is track.
  bar.resize(202, 12);
  bar.set_segments({"a", "b"});
  bar.set_progress("a", 50);
  bar.set_progress("zzz", 70);
  // 250 is held at 100, which also makes b completely full for the picture below; -5 further down
  // is held at 0.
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
  bool on_real_service() const override { return true; }
  // The app has to exist first, because the peer's record needs the app's own device id. Both
  // records carry the same token and name the other side's id and port, which makes them a pair
  // without going through pairing. The peer starts last, when its record is in place.
  void SetUp() override {
    SendList::SetUp();
    std::string own_id;
    own_id = app->services().store->identity().device_id;
    const std::string token = "tok-" + random_hex_id();
    peer.store->add_peer(Peer{own_id, "Arbeitsplatz", token, "desktop", "linux", "127.0.0.1", HTTP_PORT});
    app->services().store->add_peer(Peer{PEER_ID, "Laptop", token, "desktop", "linux", "127.0.0.1", PEER_PORT});
    peer.start();
  }

  void press_send() { QTest::mouseClick(child<QPushButton>(app, "send_button"), Qt::LeftButton); }
  // Waits for the panel to leave the running state, with the event loop turning so that the end of
  // the run can reach it. Returns false when the time is up, so callers wrap it in ASSERT_TRUE.
  bool wait_idle(double seconds = 20) {
    return QTest::qWaitFor([&] { return !app->send_panel().running(); }, static_cast<int>(seconds * 1000));
  }
  // Where the peer's received files land: below the fixture's home, apart from the `files` folder
  // the originals are in.
  fs::path received(const std::string& name) const { return home / "Downloads" / "Zephyrdrop" / name; }
  QStringList segments() const { return child<SegmentedProgressBar>(app, "transfer_progress")->segments(); }
  // Looks the segment up by item id, so it stays right when a later run has fewer segments than
  // the list has entries.
  double progress(const SendEntry& item) const {
    return child<SegmentedProgressBar>(app, "transfer_progress")->progress(QString::fromStdString(item.item_id));
  }

  // Built with the fixture but not started until the end of SetUp, after its record of the app has
  // been stored.
  Node peer{PEER_ID, "Laptop", PEER_PORT};
};

TEST_F(Transfer, SecondUploadFailsThenTheSecondPressSendsTheRest) {
  const fs::path second = file("zwei.bin", 3 * 1024 * 1024);
  app->send_panel().add_paths(
      {file("eins.bin", 1536 * 1024).string(), second.string(), file("drei.bin", 2048).string()});
  // The second entry stops being readable as a file after it was added; it still exists, so it is a candidate.
  fs::remove(second);
  // A folder under the same name passes the test for existence but cannot be read as a file, so
  // the failure comes in the middle of the run and not before it.
  fs::create_directory(second);

  press_send();
  // True directly after the click, before the event loop turns again: the list is frozen from the
  // press on, including the time of the reachability check.
  EXPECT_TRUE(app->send_panel().running());
  EXPECT_EQ(status(), "Prüfe Erreichbarkeit von Laptop …");
  EXPECT_FALSE(child<QPushButton>(app, "add_button")->isEnabled());
  ASSERT_TRUE(wait_idle());
  // One failure ends the run. The third file was not tried and stays pending instead of being
  // marked as failed.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "failed", "pending"}));
  EXPECT_FALSE(app->send_panel().list().entries()[1].error.empty());
  EXPECT_EQ(status(), "Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  // Lets the table catch up; the list already has the final states at this point.
  QCoreApplication::processEvents();
  EXPECT_EQ(row_texts(2), (QStringList{"Übertragen", "Fehler – erneut versuchen", "Bereit"}));
  EXPECT_EQ(Table::row_tag(child<Table>(app, "file_table")->topLevelItem(0)), "done");
  EXPECT_EQ(Table::row_tag(child<Table>(app, "file_table")->topLevelItem(1)), "failed");
  // The failed and the waiting entry count as ready: 3 MiB + 2 KiB is shown as 3.0 MiB. The size
  // is the one from adding, not that of the folder now in the file's place.
  EXPECT_EQ(summary(), "2 bereit · 3.0 MiB · 1 bereits übertragen");
  // The bar: one segment per file, the first full, the failed one as far as it got, the last empty.
  ASSERT_EQ(segments().size(), 3);
  EXPECT_EQ(progress(app->send_panel().list().entries()[0]), 100.0);
  EXPECT_EQ(progress(app->send_panel().list().entries()[1]), 0.0);
  EXPECT_EQ(progress(app->send_panel().list().entries()[2]), 0.0);
  EXPECT_EQ(fs::file_size(received("eins.bin")), 1536u * 1024u);
  EXPECT_FALSE(fs::exists(received("drei.bin")));
  EXPECT_NE(log().indexOf("An Laptop gesendet: eins.bin (1.5 MiB)"), -1) << log().toStdString();

  // Put the file back: the next press sends the second and the third, in list order.
  fs::remove(second);
  write_bytes(second, 3 * 1024 * 1024);
  press_send();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "done", "done"}));
  EXPECT_TRUE(app->send_panel().list().entries()[1].error.empty());
  // The bar is set up anew with the two entries of this run; the file sent in the first run gets
  // no segment.
  EXPECT_EQ(segments(), (QStringList{QString::fromStdString(app->send_panel().list().entries()[1].item_id),
                                     QString::fromStdString(app->send_panel().list().entries()[2].item_id)}));
  EXPECT_EQ(progress(app->send_panel().list().entries()[1]), 100.0);
  EXPECT_EQ(progress(app->send_panel().list().entries()[2]), 100.0);
  EXPECT_EQ(status(), "Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  EXPECT_EQ(fs::file_size(received("zwei.bin")), 3u * 1024u * 1024u);
  EXPECT_TRUE(fs::exists(received("drei.bin")));
  EXPECT_EQ(summary(), "3 bereits übertragen");

  // Nothing left to send.
  auto box = answer_next_box();
  app->transfer().start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Keine noch zu übertragenden Dateien in der Liste.");
}

// Another desktop keeps the bytes of a cut upload for a later attempt. Once the user takes a failed entry out
// of the list (removing it or clearing the list), the device is told to drop them; an entry that never failed
// there asks nothing.
TEST_F(Transfer, AFailedEntryThatLeavesTheListLetsTheDeviceDropWhatItKept) {
  const fs::path parts = home / "Downloads" / "Zephyrdrop" / ".zephyrdrop-parts";
  // The error code covers the time before the parts folder exists: the iteration is then empty and
  // the count 0, where the throwing form would end the test.
  const auto kept_parts = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parts, ec))
      if (entry.path().extension() == ".part") ++count;
    return count;
  };
  // A type of its own, so that EXPECT_THROW is met by this deliberate cut and not by an error of
  // the upload itself.
  struct Cut {};
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "remove");
    // Each pass uses its own name, so the file received or kept in one pass cannot be taken for
    // that of the other.
    const fs::path big = file(clear ? "zwei.bin" : "eins.bin", 8 * 1024 * 1024);
    // A cut attempt leaves half the file at the device.
    EXPECT_THROW(app->services().runtime->client().send_file(peer.as_seen(), big.string(),
                                                             [](std::int64_t sent, std::int64_t total) {
                                                               if (sent >= total / 2) throw Cut{};
                                                             }),
                 Cut);
    // The sender is back before the peer has noticed the end of the connection and put the part
    // away, so the part has to be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept_parts() == 1; }, 10000));

    // The next attempt fails at the device (receiving paused), so the kept bytes stay.
    app->send_panel().add_paths({big.string(), file("ungesendet.txt").string()});
    // Pausing the peer makes the first entry fail while the peer still answers the check. The
    // second one is never tried, which gives one failed and one untouched entry.
    peer.rt->set_enabled(false);
    press_send();
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(statuses(), (std::vector<std::string>{"failed", "pending"}));
    EXPECT_EQ(kept_parts(), 1u);
    // Receiving is on again before the entry leaves the list; from here the kept part is expected
    // to go because of that removal alone.
    peer.rt->set_enabled(true);

    if (clear) {
      QTest::mouseClick(child<QPushButton>(app, "clear_button"), Qt::LeftButton);
    } else {
      Table* table = child<Table>(app, "file_table");
      // Leaves exactly row 0 selected, so the untouched entry stays and the check below sees one
      // pending row.
      table->clearSelection();
      table->topLevelItem(0)->setSelected(true);
      QTest::mouseClick(child<QPushButton>(app, "remove_button"), Qt::LeftButton);
      ASSERT_EQ(statuses(), (std::vector<std::string>{"pending"}));
    }
    // The request to the device runs beside the window, so the part disappears some time after the
    // click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return kept_parts() == 0; }, 10000));
    // After the "remove" pass the pending entry is still listed; the next pass expects exactly two
    // entries and would otherwise meet it as a duplicate.
    app->send_panel().clear_files();
  }
}

// The peer behind a relay that can hold the upload's bytes back, as a slow network would.
class CancelInWindow : public Transfer {
 protected:
  // Port 0 lets the system pick a free port for the relay. The app's record of the peer is then
  // stored again with that port, so the app's connections go through the relay while the peer
  // itself stays on its own port.
  void SetUp() override {
    Transfer::SetUp();
    proxy = std::make_unique<HoldingProxy>("127.0.0.1", 0, "127.0.0.1", PEER_PORT);
    Peer stored = *app->services().store->peer(PEER_ID);
    stored.port = proxy->port();
    app->services().store->add_peer(stored);
  }
  // The relay goes before the window and the services, so a connection it still holds back is
  // closed and cannot keep the rest of the teardown waiting.
  void TearDown() override {
    proxy.reset();
    Transfer::TearDown();
  }
  QPushButton* cancel_button() const { return child<QPushButton>(app, "cancel_button"); }
  // Looked up with findChild, which gives null if the action is missing; the test checks for that
  // before using it.
  QAction* tray_cancel() const { return app->findChild<QAction*>(QStringLiteral("tray_cancel")); }
  std::unique_ptr<HoldingProxy> proxy;
};

TEST_F(CancelInWindow, AbbrechenEndsTheFileAtOnceLeavesTheRestReadyAndTheNextSendGoesOn) {
  const fs::path big = file("gross.bin", 40u << 20), small = file("klein.txt", 10);
  app->send_panel().add_paths({big.string(), small.string()});
  ASSERT_NE(tray_cancel(), nullptr);
  EXPECT_TRUE(cancel_button()->isHidden());
  EXPECT_FALSE(tray_cancel()->isVisible());

  // Holds the stream after 6 of 40 MiB: far enough for progress to show, and far from the end, so
  // the upload is certain to be under way when it is cancelled.
  proxy->hold_after(6 << 20);
  press_send();
  EXPECT_FALSE(cancel_button()->isHidden()) << "beside the send button while the run goes";
  EXPECT_TRUE(tray_cancel()->isVisible());
  const QStringList tray = entries(child<QMenu>(app, "tray_menu"));
  // The first "-" in the list is the first separator, and the cancel entry has to stand directly
  // before it.
  EXPECT_EQ(tray.indexOf(QStringLiteral("Abbrechen")), tray.indexOf(QStringLiteral("-")) - 1) << "above the separator";
  // All three conditions are needed: the relay holding, the entry sending and a percentage in the
  // status line. The last one arrives through the pump and can lag behind the other two.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return proxy->holding() && statuses()[0] == "sending" && status().contains(QStringLiteral(" %")); },
      20000));
  // The transfer line: the file, then its percentage, rate and time left as on the command line.
  const std::string line = status().toStdString();
  // rfind with position 0 looks at the start alone, so this checks the prefix and leaves the
  // changing figures after it open.
  EXPECT_EQ(line.rfind("1/2 · gross.bin · 40.0 MiB → Laptop · ", 0), 0u) << line;
  EXPECT_NE(line.find(" · noch "), std::string::npos) << line;
  QTest::mouseClick(cancel_button(), Qt::LeftButton);
  // The upload is blocked on a full connection: only cutting it ends the run within this time.
  ASSERT_TRUE(wait_idle(10));
  // The file under way becomes cancelled and the untouched one stays pending; neither is marked as
  // failed.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"cancelled", "pending"}));
  EXPECT_EQ(status(), "Übertragung abgebrochen. Nicht übertragene Einträge bleiben bereit.");
  QCoreApplication::processEvents();
  EXPECT_EQ(row_texts(2), (QStringList{"Abgebrochen – wird beim nächsten Senden fortgesetzt.", "Bereit"}));
  // A cancelled entry counts as ready like a pending one; the 10 bytes of the small file vanish in
  // the rounding to 40.0 MiB.
  EXPECT_EQ(summary(), "2 bereit · 40.0 MiB");
  EXPECT_TRUE(cancel_button()->isHidden());
  EXPECT_FALSE(tray_cancel()->isVisible());
  EXPECT_TRUE(child<QPushButton>(app, "send_button")->isEnabled()) << "the cancelled entry can be sent again";

  // The device keeps what arrived once the connection's end reaches it; the next press goes on from there.
  proxy->cut_all();
  const fs::path parts = home / "Downloads" / "Zephyrdrop" / std::string(KEPT_PARTS_FOLDER);
  // The part has to be on disk before the next press, otherwise there would be nothing to continue
  // from and the file would start at zero.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(parts) && !fs::is_empty(parts); }, 20000)) << "no part kept";
  proxy->release();
  // The result is thrown away on purpose: it clears the figure of the first attempt, so the
  // reading at the end belongs to the second send.
  proxy->take_largest();
  press_send();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "done"}));
  // The whole content is compared, because a file joined from two attempts could have the right
  // size and still be put together wrongly.
  EXPECT_EQ(read_file(received("gross.bin")), read_file(big));
  EXPECT_EQ(read_file(received("klein.txt")), read_file(small));
  // Sending again from the first byte would carry at least the full 40 MiB over one connection, so
  // less than that proves the continuation.
  EXPECT_LT(proxy->take_largest(), static_cast<std::int64_t>(40u << 20)) << "the second send started over";
}

TEST_F(CancelInWindow, QuittingDuringAnUploadCutsItAndWaitsForTheRunToEnd) {
  app->send_panel().add_paths({file("gross.bin", 40u << 20).string(), file("klein.txt", 10).string()});
  proxy->hold_after(6 << 20);
  press_send();
  ASSERT_TRUE(QTest::qWaitFor([&] { return proxy->holding() && statuses()[0] == "sending"; }, 20000));
  // The window goes; what the run posted from here on stays in the channel, which the pump no longer drains.
  const std::shared_ptr<EventChannel> events = app->services().events;
  delete app.data();
  // Had the quit not cut the blocked upload, or not waited for the run, its end would not be in yet.
  std::vector<std::string> seen;
  // Empties the channel without waiting. This is enough because the run must be over by the time
  // the delete returns; an event posted later would be missed and fail the checks.
  while (std::optional<Event> event = events->try_take()) {
    if (const auto* status = std::get_if<ev::QueueStatus>(&*event))
      seen.push_back(status->status);
    else if (const auto* finished = std::get_if<ev::SendFinished>(&*event))
      seen.push_back(finished->all_sent ? "finished, all sent" : "finished");
  }
  ASSERT_FALSE(seen.empty());
  // SendFinished has to be the very last event and without all_sent; a status behind it would mean
  // that the run was still working.
  EXPECT_EQ(seen.back(), "finished") << "the run ended before the window was gone";
  EXPECT_NE(std::find(seen.begin(), seen.end(), "cancelled"), seen.end()) << "the upload was cut";
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "done"), seen.end()) << "nothing after it was sent";
}

TEST_F(CancelInWindow, FromTheTrayDuringTheCheckNothingIsSentAndNoBoxShows) {
  app->send_panel().add_paths({file("eins.txt").string(), file("zwei.txt").string()});
  proxy->hold_after(0);  // the reachability check gets no answer
  press_send();
  // Read before the event loop turns again, so the run is surely still in its check when the tray
  // entry is triggered.
  ASSERT_EQ(status(), "Prüfe Erreichbarkeit von Laptop …");
  tray_cancel()->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Übertragung wird abgebrochen …"; }, 5000));
  EXPECT_FALSE(cancel_button()->isEnabled()) << "asked once";
  // Prepared to catch a box that must not come: a cancelled check looks like a failed one to the
  // network code, but the user asked for it and needs no error message.
  auto box = answer_next_box();
  ASSERT_TRUE(wait_idle());
  QCoreApplication::processEvents();
  EXPECT_FALSE(box->seen) << box->text.toStdString();
  // Both stay pending and neither is cancelled, since no file had been started when the run ended.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"pending", "pending"}));
  EXPECT_EQ(status(), "Übertragung abgebrochen. Nicht übertragene Einträge bleiben bereit.");
  EXPECT_FALSE(fs::exists(received("eins.txt")));
}

TEST_F(Transfer, HandOffDuringARunJoinsAfterItWithoutAMessage) {
  app->send_panel().add_paths({file("a.bin", 4096).string(), file("b.bin", 0).string()});
  const fs::path later = file("später.txt");
  press_send();
  // Posted before the pump can run again, so it is handled while the run is still under way.
  app->services().events->post(ev::ExternalFiles{{later.string(), later.string()}});
  // Both copies of the path are put aside unexamined, hence 2; duplicates are sorted out when they
  // join after the run, which leaves a single new entry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->send_panel().deferred_count() == 2; }, 10000));
  EXPECT_EQ(app->send_panel().list().entries().size(), 2u);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(app->send_panel().list().entries().size(), 3u);
  EXPECT_EQ(app->send_panel().list().entries()[2].path, later);
  // The late file joins as waiting and is not sent along, as the run took its files at the press.
  EXPECT_EQ(app->send_panel().list().entries()[2].state, EntryState::pending);
  EXPECT_EQ(app->send_panel().deferred_count(), 0u);
  // The closing text of the run stays; the usual hand-off message would have covered it.
  EXPECT_EQ(status(), "Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  // The empty file's segment was filled by the completion.
  EXPECT_EQ(progress(app->send_panel().list().entries()[1]), 100.0);
  EXPECT_EQ(fs::file_size(received("b.bin")), 0u);
}

TEST_F(Transfer, AFileDeletedBeforeThePressIsNoCandidate) {
  const fs::path gone = file("weg.bin");
  app->send_panel().add_paths({gone.string(), file("da.bin").string()});
  fs::remove(gone);
  press_send();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"pending", "done"}));
  // One segment: the bar is built from the files the run takes, and the missing one is left out
  // and not marked as failed.
  EXPECT_EQ(segments(), QStringList{QString::fromStdString(app->send_panel().list().entries()[1].item_id)});
  // It still counts in the summary, but nothing is left to send.
  EXPECT_EQ(summary(), "1 bereit · 10 B · 1 bereits übertragen");
  auto box = answer_next_box();
  app->transfer().start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Keine noch zu übertragenden Dateien in der Liste.");
}

TEST_F(Transfer, FailedCheckStartsNothing) {
  peer.rt->stop();
  // Keeps the node's own flag in step with the runtime, which was stopped directly and not through
  // the node.
  peer.started = false;
  app->send_panel().add_paths({file("a.bin").string()});
  auto box = answer_next_box();
  press_send();
  ASSERT_TRUE(wait_idle());
  // The end of the run and the box are separate steps, so the box gets a wait of its own.
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->seen; }, 5000));
  EXPECT_EQ(box->title, "Zephyrdrop");
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  EXPECT_FALSE(box->text.isEmpty());
  EXPECT_EQ(status(), "Übertragung nicht gestartet – Zielgerät nicht erreichbar.");
  // A failed check is no failure of the files: they keep their state and can be sent as soon as
  // the device is back.
  EXPECT_EQ(statuses(), std::vector<std::string>{"pending"});
  EXPECT_TRUE(child<QPushButton>(app, "add_button")->isEnabled());
}

TEST_F(Transfer, NoTargetWithTwoPairedDevices) {
  // With a single paired device the other tests send without choosing one. A second record removes
  // that automatic target, and with no selection made the run must not start.
  app->services().store->add_peer(
      Peer{"11111111-2222-4333-8444-555555555555", "Handy", "t", "android", "android", "127.0.0.2", HTTP_PORT});
  app->send_panel().add_paths({file("a.bin").string()});
  auto box = answer_next_box();
  app->transfer().start_send();
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "Wähle ein gekoppeltes Zielgerät.");
  EXPECT_FALSE(app->send_panel().running());
}

// The reactions of the pump, fed directly: selection kept, partial segments kept, incoming display.
TEST_F(SendList, RunEventsKeepTheSelectionAndTheFailedSegment) {
  app->send_panel().add_paths({file("a").string(), file("b").string(), file("c").string()});
  const std::string a = app->send_panel().list().entries()[0].item_id,
                    b = app->send_panel().list().entries()[1].item_id,
                    c = app->send_panel().list().entries()[2].item_id;
  // Selects the one entry that gets no status below, so a lost selection could only come from
  // redrawing the table.
  child<Table>(app, "file_table")->topLevelItem(2)->setSelected(true);
  app->send_panel().set_running(true);
  // The segments are set by hand, because there was no press of the send button that would have
  // built them.
  child<SegmentedProgressBar>(app, "transfer_progress")
      ->set_segments({QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(c)});
  // The order is that of a real run: sending, progress and end per file, then SendFinished. The
  // channel keeps it, so b's failure is handled after its 40 percent.
  app->services().events->post(ev::QueueStatus{a, "sending", ""});
  app->services().events->post(ev::TransferProgress{a, 100});
  app->services().events->post(ev::QueueStatus{a, "done", ""});
  app->services().events->post(ev::QueueStatus{b, "sending", ""});
  app->services().events->post(ev::TransferProgress{b, 40});
  app->services().events->post(ev::QueueStatus{b, "failed", "kaputt"});
  app->services().events->post(ev::SendFinished{false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->send_panel().running(); }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"done", "failed", "pending"}));
  EXPECT_EQ(app->send_panel().list().entries()[1].error, "kaputt");
  // A failure leaves the segment as far as it got, neither emptied nor filled by the end of the
  // run.
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->progress(QString::fromStdString(b)), 40.0);
  ASSERT_EQ(child<Table>(app, "file_table")->selectedItems().size(), 1);
  // Compared by id and not by row, so it holds even if the rows were made anew in between.
  EXPECT_EQ(Table::row_id(child<Table>(app, "file_table")->selectedItems().front()), QString::fromStdString(c));
}

TEST_F(SendList, IncomingUploadShowsOnTheBarAndTheStatusLine) {
  app->services().events->post(ev::IncomingStart{"Handy", "foto.jpg", 4 * 1024 * 1024});
  app->services().events->post(ev::IncomingProgress{"foto.jpg", 1024 * 1024, 4 * 1024 * 1024});
  // An empty channel means the events are taken; the handling happens on this same thread while
  // the loop turns, so the widgets can be read afterwards.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->segments(), QStringList{"__incoming__"});
  // 1 of 4 MiB is 25 percent. Incoming uploads have no list entry, so the bar shows them under one
  // fixed segment name.
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->progress("__incoming__"), 25.0);
  EXPECT_EQ(status(), "Empfange foto.jpg · 1.0 MiB / 4.0 MiB · – /s") << "no rate from one step";
  // The rate as the command line computes it: 1 MiB more a second later.
  fake->set_monotonic_now(1001.0);
  app->services().events->post(ev::IncomingProgress{"foto.jpg", 2 * 1024 * 1024, 4 * 1024 * 1024});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  EXPECT_EQ(status(), "Empfange foto.jpg · 2.0 MiB / 4.0 MiB · 1.0 MiB/s");

  // A size of -1 means that the sender gave none: the line says "unbekannt", later shows just the
  // received amount, and the bar stays at 0 as there is no total to divide by.
  app->services().events->post(ev::IncomingStart{"Handy", "text.txt", -1});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  EXPECT_EQ(status(), "Empfang von Handy: text.txt · unbekannt");
  app->services().events->post(ev::IncomingProgress{"text.txt", 2048, -1});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  EXPECT_EQ(status(), "Empfange text.txt · 2.0 KiB · – /s") << "a new upload, a new rate";
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->progress("__incoming__"), 0.0);
}

// An upload that ends without a file: the bar goes, and the status line and the log say why. Kept bytes that
// proved wrong are no failure (the sender sends the whole file again at once): nothing is reported.
TEST_F(SendList, AnIncomingUploadThatEndsWithoutAFileSaysWhyUnlessItIsSentAgain) {
  app->services().events->post(ev::IncomingStart{"Laptop", "film.mkv", 8 * 1024 * 1024});
  app->services().events->post(ev::IncomingProgress{"film.mkv", 1024 * 1024, 8 * 1024 * 1024});
  // The last field tells that the sender will send the file again. The bar is cleared, but the
  // status line keeps the last progress text and the log stays quiet.
  app->services().events->post(ev::IncomingFailed{"Laptop", "film.mkv", "Prüfsumme stimmt nicht.", true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->segments(), QStringList());
  EXPECT_EQ(status(), "Empfange film.mkv · 1.0 MiB / 8.0 MiB · – /s");
  EXPECT_FALSE(log().contains(QStringLiteral("abgebrochen"))) << log().toStdString();

  // The same file starts anew, so the second failure is judged by its own flag and not by the one
  // before.
  app->services().events->post(ev::IncomingStart{"Laptop", "film.mkv", 8 * 1024 * 1024});
  app->services().events->post(
      ev::IncomingFailed{"Laptop", "film.mkv", "Kein Speicherplatz mehr im Empfangsordner.", false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->services().events->size() == 0; }, 3000));
  const QString text = QStringLiteral(
      "Empfang von Laptop abgebrochen: film.mkv wurde nicht gespeichert. Kein Speicherplatz mehr im Empfangsordner.");
  EXPECT_EQ(status(), text);
  // The text is looked for between the end of the bracketed prefix and the line break, so the log
  // must hold it as a complete line of its own.
  EXPECT_TRUE(log().contains(QStringLiteral("] ") + text + QStringLiteral("\n"))) << log().toStdString();
  EXPECT_EQ(child<SegmentedProgressBar>(app, "transfer_progress")->segments(), QStringList());
}

}  // namespace
}  // namespace zd::test
