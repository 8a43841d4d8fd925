/*
 * Turns button clicks, dialog answers, files handed in from outside and drags into changes of one
 * SendList, and shows that list as a table with summary, progress bar and status line. Adding,
 * removing and clearing all end in refresh_queue, which rebuilds the view from the list and emits
 * list_changed. While running_ is set the list is frozen: requests to change it are refused,
 * except that files from outside wait in deferred_ for add_deferred. Drags pass through
 * take_drag_event to the on_drop methods, which also manage a temporary look and the status text
 * it replaces.
 */
#include "ui/send_panel.h"

#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <set>

#include "common/labels.h"
#include "storage/files.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/file_dialogs.h"
#include "ui/message_boxes.h"
#include "ui/qt_text.h"
#include "ui/segmented_progress_bar.h"
#include "ui/style.h"
#include "ui/tables.h"
#include "ui/worker.h"

namespace zd {

namespace {

const QString FOLDER_BOX_CHOSEN = QStringLiteral("Ordner werden nicht unterstützt. Bitte wähle einzelne Dateien.");
const QString FOLDER_BOX_DROPPED = QStringLiteral("Ordner werden nicht unterstützt. Bitte ziehe nur Dateien hierher.");
// clear_drop_visual recognises this text by its first two words, so the two must change together.
const QString DRAG_TEXT = QStringLiteral("Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");

// The local files of a drag; other URLs (web links) are not files and take no part.
std::vector<std::string> local_paths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  // toStdString gives UTF-8, the encoding SendList::add_paths expects of its paths.
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

// We only read the dropped files. Answering "move" would let the file manager delete the originals right
// after they joined the list, so a copy is answered whenever the source allows one.
Qt::DropAction answer_for(const QDropEvent* event) {
  // A source that offers copy and move and proposes move gets copy. One that offers only move is
  // refused, and one that offers only a link gets its own proposal back.
  if (local_paths(event->mimeData()).empty()) return Qt::IgnoreAction;
  if (event->possibleActions() & Qt::CopyAction) return Qt::CopyAction;
  if (event->proposedAction() == Qt::MoveAction) return Qt::IgnoreAction;
  return event->proposedAction();
}

// Without `enabled`, the background and the active background are the same colour, so the button
// does not appear to react.
FlatButtonLook send_look(bool enabled) {
  const QString background = enabled ? QStringLiteral("#1f6feb") : QStringLiteral("#95a5c6");
  const QString active = enabled ? QStringLiteral("#165ac4") : QStringLiteral("#95a5c6");
  return {background, QStringLiteral("white"), active, QStringLiteral("white"), QStringLiteral("#eef4ff"), 22, 9};
}

}  // namespace

SendPanel::SendPanel(AppContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("send_card"));
  make_card(this);
  // Its parts take no drops of their own: the toolkit hands a drag over any of them to the card.
  setAcceptDrops(true);
  // Must exist before build, because build_header binds the summary label to it.
  summary_ = new TextVar(QStringLiteral("Keine Dateien in der Liste."), this);
  build();
}

void SendPanel::build() {
  auto* send_stack = new QVBoxLayout(this);
  send_stack->setContentsMargins(14, 13, 14, 13);
  send_stack->setSpacing(0);
  send_stack->addWidget(build_header());
  send_stack->addSpacing(10);
  // The only part with a stretch factor, so extra window height goes to the table.
  send_stack->addWidget(build_file_area(), 1);
  send_stack->addSpacing(10);
  send_stack->addWidget(build_progress());
  send_stack->addSpacing(9);
  send_stack->addWidget(build_footer());
}

QWidget* SendPanel::build_header() {
  QWidget* header = make_frame(this, QStringLiteral("send_header"));
  auto* send_row = new QHBoxLayout(header);
  send_row->setContentsMargins(0, 0, 0, 0);
  send_row->setSpacing(0);
  send_row->addWidget(
      make_label(header, QStringLiteral("send_title"), QStringLiteral("Senden"), 14, true, QStringLiteral("#181b20")));
  send_row->addSpacing(12);
  QLabel* summary = make_label(header, QStringLiteral("queue_summary_label"), {}, 9, false, QStringLiteral("#747c85"));
  bind(summary, summary_);
  send_row->addWidget(summary);
  send_row->addStretch(1);
  clear_button_ = make_themed_button(header, QStringLiteral("clear_button"), QStringLiteral("Leeren"), "Compact");
  remove_button_ = make_themed_button(header, QStringLiteral("remove_button"), QStringLiteral("Entfernen"), "Compact");
  add_button_ =
      make_themed_button(header, QStringLiteral("add_button"), QStringLiteral("Dateien hinzufügen"), "Compact");
  connect(clear_button_, &QPushButton::clicked, this, &SendPanel::clear_files);
  connect(remove_button_, &QPushButton::clicked, this, &SendPanel::remove_files);
  connect(add_button_, &QPushButton::clicked, this, &SendPanel::add_files);
  send_row->addWidget(clear_button_);
  send_row->addSpacing(7);
  send_row->addWidget(remove_button_);
  send_row->addSpacing(7);
  send_row->addWidget(add_button_);
  return header;
}

QWidget* SendPanel::build_file_area() {
  QWidget* file_area = make_frame(this, QStringLiteral("file_area"));
  auto* area = new QGridLayout(file_area);
  area->setContentsMargins(0, 0, 0, 0);
  file_table_ = new Table(file_area,
                          {{QStringLiteral("name"), QStringLiteral("Datei"), 270, Qt::AlignLeft, true},
                           {QStringLiteral("size"), QStringLiteral("Größe"), 95, Qt::AlignRight, false},
                           {QStringLiteral("status"), QStringLiteral("Status"), 150, Qt::AlignLeft, false},
                           {QStringLiteral("source"), QStringLiteral("Quelle"), 405, Qt::AlignLeft, true}},
                          8);
  file_table_->setObjectName(QStringLiteral("file_table"));
  file_table_->setAccessibleName(QStringLiteral("Dateien zum Senden"));
  file_table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // refresh_queue puts these tags on rows by name, so the names must match there.
  file_table_->configure_tag(QStringLiteral("done"), QColor(0x7a, 0x7a, 0x7a));
  file_table_->configure_tag(QStringLiteral("failed"), QColor(0x9d, 0x2d, 0x2d));
  area->addWidget(file_table_, 0, 0);
  drop_overlay_ = new QLabel(file_area);
  drop_overlay_->setObjectName(QStringLiteral("drop_overlay"));
  drop_overlay_->setFont(ui_font(13, true));
  drop_overlay_->setAlignment(Qt::AlignCenter);
  drop_overlay_->setCursor(Qt::PointingHandCursor);
  drop_overlay_->setStyleSheet(
      QStringLiteral("QLabel { background: #f4f8ff; color: #22558c; "
                     "border: 1px solid #22558c; padding: 18px 18px; }"));
  // A QLabel has no clicked signal; its mouse presses are caught in eventFilter instead.
  drop_overlay_->installEventFilter(this);
  // The same grid cell as the table, so the overlay covers it exactly and follows its size.
  area->addWidget(drop_overlay_, 0, 0);
  drop_overlay_->hide();
  return file_area;
}

QWidget* SendPanel::build_progress() {
  QWidget* progress_block = make_frame(this, QStringLiteral("progress_block"));
  auto* progress_stack = new QVBoxLayout(progress_block);
  progress_stack->setContentsMargins(0, 0, 0, 0);
  progress_stack->setSpacing(0);
  progress_stack->addWidget(make_label(progress_block, QStringLiteral("progress_caption"),
                                       QStringLiteral("Übertragung"), 8, false, QStringLiteral("#747c85")),
                            0, Qt::AlignLeft);
  progress_stack->addSpacing(2);
  progress_ = new SegmentedProgressBar(progress_block, 12);
  progress_->setObjectName(QStringLiteral("transfer_progress"));
  progress_->setAccessibleName(QStringLiteral("Übertragung"));
  progress_stack->addWidget(progress_);
  return progress_block;
}

QWidget* SendPanel::build_footer() {
  QWidget* send_footer = make_frame(this, QStringLiteral("send_footer"));
  auto* footer_row = new QHBoxLayout(send_footer);
  footer_row->setContentsMargins(0, 0, 0, 0);
  footer_row->setSpacing(0);
  QLabel* status = make_label(send_footer, QStringLiteral("status_label"), {}, 9, false, QStringLiteral("#68717a"));
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A long status text must not widen the window.
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bind(status, context_.status);
  bind_spoken_name(status, QStringLiteral("Status"), context_.status);
  footer_row->addWidget(status, 1);
  send_button_ = new QPushButton(QStringLiteral("An Gerät senden"), send_footer);
  send_button_->setObjectName(QStringLiteral("send_button"));
  send_button_->setFont(ui_font(10, true));
  // Sets no "zdEnabledLook" property, so the first update_send_button applies a look in any case.
  apply_flat_look(send_button_, {QStringLiteral("#1f6feb"), QStringLiteral("white"), QStringLiteral("#165ac4"),
                                 QStringLiteral("white"), QStringLiteral("#eef4ff"), 22, 9});
  connect(send_button_, &QPushButton::clicked, this, &SendPanel::send_requested);
  // Only while a run goes, in front of the send button.
  cancel_button_ = new QPushButton(QStringLiteral("Abbrechen"), send_footer);
  cancel_button_->setObjectName(QStringLiteral("cancel_button"));
  cancel_button_->setFont(ui_font(10, false));
  cancel_button_->hide();
  connect(cancel_button_, &QPushButton::clicked, this, &SendPanel::cancel_requested);
  footer_row->addWidget(cancel_button_);
  footer_row->addSpacing(8);
  footer_row->addWidget(send_button_);
  return send_footer;
}

// running_ is stored before refresh_queue, which reads it to enable or disable the buttons. The
// signal comes last and only on a real change, so its receivers find the panel already up to date.
void SendPanel::set_running(bool running) {
  const bool changed = running_ != running;
  running_ = running;
  cancel_button_->setVisible(running);
  // Also undoes set_cancelling, which would otherwise leave the button dead for the next run.
  cancel_button_->setEnabled(running);
  refresh_queue();
  if (changed) emit running_changed(running);
}

// The button stays visible but cannot be pressed a second time while the run winds down.
void SendPanel::set_cancelling() { cancel_button_->setEnabled(false); }

AddCounts SendPanel::add_paths(const std::vector<std::string>& paths) {
  // The empty counts look the same as an addition that found nothing, so callers that want to tell
  // the user why check running_ themselves first.
  if (running_) return {};
  AddCounts counts = list_.add_paths(paths);
  refresh_queue();
  return counts;
}

void SendPanel::add_files() {
  if (running_) return;
  const std::optional<std::vector<std::string>> answer =
      context_.files->existing_files(QStringLiteral("Dateien auswählen"));
  if (!answer) return;
  const std::vector<std::string>& chosen = *answer;
  if (chosen.empty()) return;
  // The list may have been frozen while the dialog was open.
  if (running_) return;
  const AddCounts counts = add_paths(chosen);
  if (counts.folders > 0) context_.boxes->show(QMessageBox::Information, FOLDER_BOX_CHOSEN);
  if (counts.added > 0)
    context_.status->set(QStringLiteral("%1 Datei(en) zur Liste hinzugefügt.").arg(counts.added));
  else if (counts.duplicates > 0)
    context_.status->set(QStringLiteral("Die ausgewählten Dateien sind bereits als offene Einträge vorhanden."));
}

void SendPanel::accept_external_files(const std::vector<std::string>& raw_paths) {
  std::vector<std::string> paths;
  for (const std::string& path : raw_paths)
    if (!path.empty()) paths.push_back(path);
  if (paths.empty()) return;
  // Comes before the check for a run, so the window is asked for even when the files have to wait.
  emit window_wanted();
  if (running_) {
    // Kept as given, repeats included; SendList::add_paths sorts out duplicates and folders when
    // they finally join.
    deferred_.insert(deferred_.end(), paths.begin(), paths.end());
    context_.status->set(
        QStringLiteral("%1 Datei(en) aus Explorer werden nach der laufenden Übertragung zur Liste hinzugefügt.")
            .arg(paths.size()));
    return;
  }
  const AddCounts counts = add_paths(paths);
  if (counts.folders > 0) context_.boxes->show(QMessageBox::Information, FOLDER_BOX_CHOSEN);
  QString status = counts.duplicates > 0
                       ? QStringLiteral("%1 Datei(en) hinzugefügt, %2 bereits als offene Einträge vorhanden.")
                             .arg(counts.added)
                             .arg(counts.duplicates)
                       : QStringLiteral("%1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.").arg(counts.added);
  // Without the names a person cannot tell why fewer files arrived than were handed over.
  if (!counts.skipped.empty()) {
    QStringList names;
    for (const std::string& path : counts.skipped) names << QDir::toNativeSeparators(qs(path));
    // The names are filled into a string of their own and get no further arg call, so a "%1"
    // inside a file name stays as it is.
    status += QStringLiteral(" Nicht gefunden oder keine Datei: %1.").arg(names.join(QStringLiteral(", ")));
  }
  context_.status->set(status);
}

// Call this only after set_running(false): add_paths takes nothing during a run, and by then the
// waiting paths have already left deferred_.
void SendPanel::add_deferred() {
  if (deferred_.empty()) return;
  std::vector<std::string> deferred;
  // Emptied before add_paths, which emits list_changed; a receiver that calls back in here finds
  // nothing left to add twice.
  deferred.swap(deferred_);
  add_paths(deferred);
}

void SendPanel::show_drop_overlay(const QString& text) {
  drop_overlay_->setText(text);
  drop_overlay_->show();
  // Table and overlay share a cell, so the overlay has to be lifted above its sibling to be seen.
  drop_overlay_->raise();
}

void SendPanel::update_drop_overlay() {
  if (list_.empty())
    show_drop_overlay(QStringLiteral("Dateien hier ablegen\noder klicken, um auszuwählen"));
  else
    drop_overlay_->hide();
}

void SendPanel::set_drop_visual_active() {
  // Saved only on the first enter. A second enter before the look is cleared would otherwise save
  // the drag text itself, and that would then stay in the status line for good.
  if (!drop_active_) drop_restore_text_ = context_.status->get();
  drop_active_ = true;
  context_.status->set(DRAG_TEXT);
  // Item views show the cursor of their viewport.
  file_table_->setCursor(Qt::CrossCursor);
  file_table_->viewport()->setCursor(Qt::CrossCursor);
  // Only over an empty list; otherwise the overlay would hide the entries during the drag.
  if (list_.empty()) show_drop_overlay(QStringLiteral("Loslassen, um Dateien hinzuzufügen"));
}

void SendPanel::clear_drop_visual() {
  drop_active_ = false;
  file_table_->unsetCursor();
  file_table_->viewport()->unsetCursor();
  update_drop_overlay();
  // Puts the old text back only while the drag text is still showing, so a message set by
  // something else in the meantime survives.
  if (context_.status->get().startsWith(QStringLiteral("Dateien loslassen"))) context_.status->set(drop_restore_text_);
}

void SendPanel::cancel_drop_leave_job() {
  if (!drop_leave_job_) return;
  // deleteLater takes effect only back in the event loop. Stopping the timer first keeps it from
  // firing until then and clearing a look that a new enter has just set.
  drop_leave_job_->stop();
  drop_leave_job_->deleteLater();
  drop_leave_job_ = nullptr;
}

void SendPanel::finish_drop_leave() {
  // This runs inside the timer's own timeout signal, so the timer must not be deleted on the spot.
  if (drop_leave_job_) drop_leave_job_->deleteLater();
  drop_leave_job_ = nullptr;
  clear_drop_visual();
}

Qt::DropAction SendPanel::on_drop_enter(QDragEnterEvent* event) {
  const Qt::DropAction answer = answer_for(event);
  // During a run the drag is still answered but gets no look. Qt delivers no drop after a refused
  // enter, and on_drop could then not explain that the list is frozen.
  if (answer == Qt::IgnoreAction || running_) return answer;
  cancel_drop_leave_job();
  set_drop_visual_active();
  return answer;
}

void SendPanel::on_drop_leave() {
  // A leave is often followed at once by the enter of the widget below: the look stays unless none comes.
  cancel_drop_leave_job();
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // An enter 50 ms after the leave cancels the timer and the look never flickers; without one the
  // look is cleared after 140 ms.
  timer->setInterval(140);
  connect(timer, &QTimer::timeout, this, &SendPanel::finish_drop_leave);
  drop_leave_job_ = timer;
  timer->start();
}

Qt::DropAction SendPanel::on_drop(QDropEvent* event) {
  const Qt::DropAction answer = answer_for(event);
  if (answer == Qt::IgnoreAction) return answer;
  if (running_) {
    context_.status->set(QStringLiteral("Während einer Übertragung kann die Liste nicht verändert werden."));
    return answer;
  }
  cancel_drop_leave_job();
  const AddCounts counts = add_paths(local_paths(event->mimeData()));
  // Done before the box and the messages. If none of the texts below applies, as with a drop of
  // folders only, the status from before the drag is back.
  clear_drop_visual();
  if (counts.folders > 0) context_.boxes->show(QMessageBox::Information, FOLDER_BOX_DROPPED);
  if (counts.added > 0) {
    QString text = QStringLiteral("%1 Datei(en) per Drag-and-drop hinzugefügt.").arg(counts.added);
    if (counts.duplicates > 0) text += QStringLiteral(" (%1 bereits vorhanden)").arg(counts.duplicates);
    context_.status->set(text);
  } else if (counts.duplicates > 0 && counts.folders == 0) {
    context_.status->set(QStringLiteral("Diese Dateien sind bereits als offene Einträge vorhanden."));
  }
  return answer;
}

void SendPanel::remove_files() {
  if (running_) return;
  std::set<std::string> selected;
  // The ids are copied out first, because refresh_queue destroys these rows.
  for (QTreeWidgetItem* row : file_table_->selectedItems()) selected.insert(Table::row_id(row).toStdString());
  if (selected.empty()) return;
  // remove hands back the entries it took out, since give_up still needs their state, path and
  // device.
  give_up(list_.remove(selected));
  refresh_queue();
}

void SendPanel::clear_files() {
  if (running_) {
    context_.status->set(QStringLiteral("Liste kann während der Übertragung nicht geleert werden."));
    return;
  }
  give_up(list_.clear());
  refresh_queue();
}

void SendPanel::give_up(const std::vector<SendEntry>& removed) {
  for (const SendEntry& entry : removed) {
    // Only an entry whose last attempt failed or was cancelled at a known device is reported
    // there; for the others no call is made.
    if ((entry.state != EntryState::failed && entry.state != EntryState::cancelled) || entry.failed_at.empty())
      continue;
    // In the background: the device may be gone, and then it drops what it kept after a day by itself.
    run_worker(*context_.worker, [service = context_.service, device_id = entry.failed_at,
                                  path = path_to_utf8(entry.path)] { service->abandon_upload(device_id, path); });
  }
}

// The first call queues one zero-delay timer and later calls return at once, so 200 status changes
// handled in one go cost a single rebuild.
void SendPanel::schedule_queue_refresh() {
  // A burst of status changes (many small files) redraws the table once, after the pump run.
  if (queue_refresh_scheduled_) return;
  queue_refresh_scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    // A direct refresh_queue in between clears the flag, and the timer then has nothing left to
    // do.
    if (queue_refresh_scheduled_) refresh_queue();
  });
}

void SendPanel::refresh_queue() {
  queue_refresh_scheduled_ = false;
  std::set<QString> selected;
  // Clearing the table destroys its rows, so the selection is remembered by item id and put back
  // on the new rows. Ids that are no longer in the list simply drop out.
  for (QTreeWidgetItem* row : file_table_->selectedItems()) selected.insert(Table::row_id(row));

  file_table_->setUpdatesEnabled(false);
  // Without this, clearing and reselecting would send out the table's signals row by row while it
  // is half filled. The earlier blocking state is restored afterwards, not just switched off.
  const bool blocked = file_table_->blockSignals(true);
  file_table_->clear();
  for (const SendEntry& entry : list_.entries()) {
    const QString id = qs(entry.item_id);
    // A cancelled upload says whether the next send goes on from what arrived.
    const QString status =
        entry.state == EntryState::cancelled && !entry.error.empty() ? qs(entry.error) : state_text(entry.state);
    QTreeWidgetItem* row =
        file_table_->add_row(id, {qs(path_to_utf8(entry.path.filename())), qs(human_size(entry.size)), status,
                                  qs(path_to_utf8(entry.path.parent_path()))});
    if (entry.state == EntryState::done) file_table_->set_row_tag(row, QStringLiteral("done"));
    if (entry.state == EntryState::failed) file_table_->set_row_tag(row, QStringLiteral("failed"));
    if (selected.count(id)) row->setSelected(true);
  }
  file_table_->blockSignals(blocked);
  file_table_->setUpdatesEnabled(true);
  summary_->set(list_.summary_text());

  for (QPushButton* button : {add_button_, remove_button_, clear_button_}) button->setEnabled(!running_);

  update_drop_overlay();
  // Passes on the last known target state, so a change of the list alone can switch the send
  // button.
  update_send_button(target_usable_);
  // Emitted last, so receivers see table, summary and buttons already matching the list.
  emit list_changed();
}

void SendPanel::set_target_name(const QString& name) {
  send_button_->setText(QStringLiteral("An %1 senden").arg(name));
}

void SendPanel::update_send_button(bool target_usable) {
  target_usable_ = target_usable;
  // The run is checked first, which spares the disk lookups of has_sendable during a transfer.
  // Those lookups also mean that the button goes off at the next call once the last waiting file
  // has been deleted.
  const bool enabled = !running_ && list_.has_sendable() && target_usable;
  send_button_->setEnabled(enabled);
  // The sheet is only replaced when the look changes; re-polishing every 800 ms would be wasted work.
  const QVariant look = send_button_->property("zdEnabledLook");
  // A property that was never set gives an invalid QVariant, so the first call always applies the
  // look.
  if (!look.isValid() || look.toBool() != enabled) {
    apply_flat_look(send_button_, send_look(enabled));
    send_button_->setProperty("zdEnabledLook", enabled);
  }
}

void SendPanel::on_error() {
  if (!running_) send_button_->setEnabled(true);
}

// Returns true for the four drag events whether the drag was accepted or refused, so that event
// hands them no further to QFrame.
bool SendPanel::take_drag_event(QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      const Qt::DropAction action = on_drop_enter(drag);
      if (action == Qt::IgnoreAction) {
        drag->ignore();
      } else {
        drag->setDropAction(action);
        drag->accept();
      }
      return true;
    }
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->mimeData()->hasUrls()) drag->acceptProposedAction();
      return true;
    }
    case QEvent::DragLeave:
      on_drop_leave();
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const Qt::DropAction action = on_drop(drop);
      if (action == Qt::IgnoreAction) {
        drop->ignore();
      } else {
        // The action set here is what the source is told. Accepting the proposed action instead
        // could report a move, and answer_for exists to avoid that.
        drop->setDropAction(action);
        drop->accept();
      }
      return true;
    }
    default:
      return false;
  }
}

bool SendPanel::event(QEvent* event) {
  if (take_drag_event(event)) return true;
  return QFrame::event(event);
}

bool SendPanel::eventFilter(QObject* watched, QEvent* event) {
  // The overlay over the empty table is a button too.
  if (watched == drop_overlay_ && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // add_files checks for a run itself, so a click during one opens no dialog.
    add_files();
    return true;
  }
  return QFrame::eventFilter(watched, event);
}

}  // namespace zd
