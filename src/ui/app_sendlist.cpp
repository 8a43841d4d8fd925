// The send list: adding by dialog, drop and hand-off, removing and clearing, the file table with its
// summary, the drop overlay and the drag look.
#include <QCursor>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/constants.h"
#include "common/labels.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/app.h"
#include "ui/send_list.h"
#include "ui/tables.h"

namespace zd {

namespace {

// Turns chosen, dropped or handed-over paths into queue entries and redraws the file table from
// them. Each entry point hands its paths to _add_paths, which filters them, appends to items and
// returns counts from which the caller words its status text or message box. Adding, removing and
// clearing change items first and then call _refresh_queue, which rebuilds rows, summary, buttons
// and overlay. While sending is set the list stays frozen: hand-offs are parked in
// _deferred_external_paths, the other ways in change nothing. A drag runs through enter, leave and
// drop, which share _drop_active, _drop_restore_text and _drop_leave_job.
QString qs(const std::string& text) { return QString::fromStdString(text); }

const QString kFolderBoxChosen = QStringLiteral("Ordner werden nicht unterstützt. Bitte wähle einzelne Dateien.");
const QString kFolderBoxDropped = QStringLiteral("Ordner werden nicht unterstützt. Bitte ziehe nur Dateien hierher.");
const QString kDragText = QStringLiteral("Dateien loslassen, um sie zur Sendeliste hinzuzufügen.");

// The local files of a drag; other URLs (web links) are not files and take no part.
std::vector<std::string> local_paths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

// We only read the dropped files. Answering "move" would let the file manager delete the originals right
// after they joined the list, so a copy is answered whenever the source allows one.
Qt::DropAction answer_for(const QDropEvent* event) {
  // Without a local file the drag is refused. A source offering copy and move gets copy, one that
  // proposes move and offers no copy is refused, and a link-only source gets its link back.
  if (local_paths(event->mimeData()).empty()) return Qt::IgnoreAction;
  if (event->possibleActions() & Qt::CopyAction) return Qt::CopyAction;
  if (event->proposedAction() == Qt::MoveAction) return Qt::IgnoreAction;
  return event->proposedAction();
}

}  // namespace

// Paths that don't resolve, can't be examined or are neither folder nor regular file are skipped
// without being counted, so the counts may add up to less than paths.size(). Given one new file
// twice plus a folder, the result is added 1, duplicates 1, folders 1.
App::AddCounts App::_add_paths(const std::vector<std::string>& paths) {
  AddCounts counts;
  if (sending) return counts;
  std::set<std::filesystem::path> open;
  for (const QueueItem& item : items)
    if (is_open_entry(item)) open.insert(item.path);
  for (const std::string& raw : paths) {
    std::error_code ec;
    // The canonical path resolves symlinks and relative parts, so two spellings of one file
    // compare equal in the set below.
    const std::filesystem::path resolved = std::filesystem::canonical(path_from_utf8(raw), ec);
    if (ec) continue;
    const std::filesystem::file_status status = std::filesystem::status(resolved, ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      ++counts.folders;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    if (open.count(resolved)) {
      ++counts.duplicates;
      continue;
    }
    const auto size = std::filesystem::file_size(resolved, ec);
    if (ec) continue;
    items.push_back(QueueItem{random_hex_id(), resolved, static_cast<std::int64_t>(size), "pending", {}});
    // Recording the new path at once catches a repeat within the same call, not just against older
    // entries.
    open.insert(resolved);
    ++counts.added;
  }
  _refresh_queue();
  return counts;
}

void App::_add_files() {
  if (sending) return;
  QFileDialog dialog(this, QStringLiteral("Dateien auswählen"));
  dialog.setObjectName(QStringLiteral("file_dialog"));
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Like the message boxes: the main window waits, the tray keeps working.
  dialog.setWindowModality(Qt::WindowModal);
  std::vector<std::string> chosen;
  // _open_boxes counts the modal boxes now running their own event loop. A quit requested
  // meanwhile sets _quit_pending, and whichever box closes last deletes the window. It has to be
  // deleteLater, because this method and the dialog, a child of the window, are still on the
  // stack.
  ++_open_boxes;
  const int result = dialog.exec();
  --_open_boxes;
  if (_quit_pending) {
    if (_open_boxes == 0) deleteLater();
    return;
  }
  if (result == QDialog::Accepted)
    for (const QString& file : dialog.selectedFiles()) chosen.push_back(file.toStdString());
  if (chosen.empty()) return;
  // The list may have been frozen while the dialog was open.
  if (sending) return;
  const AddCounts counts = _add_paths(chosen);
  if (counts.folders > 0) _show_box(QMessageBox::Information, kFolderBoxChosen);
  if (counts.added > 0)
    current_var->set(QStringLiteral("%1 Datei(en) zur Liste hinzugefügt.").arg(counts.added));
  else if (counts.duplicates > 0)
    current_var->set(QStringLiteral("Die ausgewählten Dateien sind bereits als offene Einträge vorhanden."));
}

void App::_accept_external_files(const std::vector<std::string>& raw_paths) {
  std::vector<std::string> paths;
  for (const std::string& path : raw_paths)
    if (!path.empty()) paths.push_back(path);
  if (paths.empty()) return;
  show_window();
  if (sending) {
    // Parked as given; nothing is checked or counted as a duplicate yet, so the number shown is
    // that of the non-empty paths.
    _deferred_external_paths.insert(_deferred_external_paths.end(), paths.begin(), paths.end());
    current_var->set(
        QStringLiteral("%1 Datei(en) aus Explorer werden nach der laufenden Übertragung zur Liste hinzugefügt.")
            .arg(paths.size()));
    return;
  }
  const AddCounts counts = _add_paths(paths);
  if (counts.folders > 0) _show_box(QMessageBox::Information, kFolderBoxChosen);
  if (counts.duplicates > 0)
    current_var->set(QStringLiteral("%1 Datei(en) hinzugefügt, %2 bereits als offene Einträge vorhanden.")
                         .arg(counts.added)
                         .arg(counts.duplicates));
  else
    current_var->set(QStringLiteral("%1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.").arg(counts.added));
}

void App::_show_drop_overlay(const QString& text) {
  drop_overlay->setText(text);
  drop_overlay->show();
  drop_overlay->raise();
}

void App::_update_drop_overlay() {
  if (items.empty())
    _show_drop_overlay(QStringLiteral("Dateien hier ablegen\noder klicken, um auszuwählen"));
  else
    drop_overlay->hide();
}

void App::_set_drop_visual_active() {
  // Saved only on the first activation. A second enter before the look is cleared would otherwise
  // store the drag text itself as the text to restore.
  if (!_drop_active) _drop_restore_text = current_var->get();
  _drop_active = true;
  current_var->set(kDragText);
  // Item views show the cursor of their viewport.
  file_table->setCursor(Qt::CrossCursor);
  file_table->viewport()->setCursor(Qt::CrossCursor);
  if (items.empty()) _show_drop_overlay(QStringLiteral("Loslassen, um Dateien hinzuzufügen"));
}

void App::_clear_drop_visual() {
  _drop_active = false;
  file_table->unsetCursor();
  file_table->viewport()->unsetCursor();
  // Also puts the normal invitation back on the overlay if the list is still empty, replacing the
  // drag wording.
  _update_drop_overlay();
  // The prefix must match the start of kDragText. A message that something else set during the
  // drag doesn't match and stays.
  if (current_var->get().startsWith(QStringLiteral("Dateien loslassen"))) current_var->set(_drop_restore_text);
}

void App::_cancel_drop_leave_job() {
  if (!_drop_leave_job) return;
  // Stopped first, so it can't fire between here and its deferred deletion.
  _drop_leave_job->stop();
  _drop_leave_job->deleteLater();
  _drop_leave_job = nullptr;
}

void App::_finish_drop_leave() {
  // Runs inside this timer's own timeout signal, so the timer may only be deleted later, not
  // directly.
  if (_drop_leave_job) _drop_leave_job->deleteLater();
  _drop_leave_job = nullptr;
  _clear_drop_visual();
}

Qt::DropAction App::_on_drop_enter(QDragEnterEvent* event) {
  const Qt::DropAction answer = answer_for(event);
  if (answer == Qt::IgnoreAction || sending) return answer;
  _cancel_drop_leave_job();
  _set_drop_visual_active();
  return answer;
}

// The drag look outlasts the leave by 140 ms. An enter or an accepted drop within that time
// cancels the timer, so moving on and off briefly doesn't make the look flicker.
Qt::DropAction App::_on_drop_leave(QDragLeaveEvent*) {
  _cancel_drop_leave_job();
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setInterval(140);
  connect(timer, &QTimer::timeout, this, &App::_finish_drop_leave);
  _drop_leave_job = timer;
  timer->start();
  return Qt::IgnoreAction;
}

Qt::DropAction App::_on_drop(QDropEvent* event) {
  const Qt::DropAction answer = answer_for(event);
  if (answer == Qt::IgnoreAction) return answer;
  if (sending) {
    current_var->set(QStringLiteral("Während einer Übertragung kann die Liste nicht verändert werden."));
    return answer;
  }
  _cancel_drop_leave_job();
  const AddCounts counts = _add_paths(local_paths(event->mimeData()));
  // Cleared before any box opens, since the box blocks here and the drag look would stay up behind
  // it. The result text follows, so the restored old text can't overwrite it.
  _clear_drop_visual();
  if (counts.folders > 0) _show_box(QMessageBox::Information, kFolderBoxDropped);
  if (counts.added > 0) {
    QString text = QStringLiteral("%1 Datei(en) per Drag-and-drop hinzugefügt.").arg(counts.added);
    if (counts.duplicates > 0) text += QStringLiteral(" (%1 bereits vorhanden)").arg(counts.duplicates);
    // With folders among the dropped paths the box has already answered the user, so this text is
    // left out.
    current_var->set(text);
  } else if (counts.duplicates > 0 && counts.folders == 0) {
    current_var->set(QStringLiteral("Diese Dateien sind bereits als offene Einträge vorhanden."));
  }
  return answer;
}

void App::_remove_files() {
  if (sending) return;
  QSet<QString> selected;
  for (QTreeWidgetItem* row : file_table->selectedItems()) selected.insert(Table::row_id(row));
  if (selected.isEmpty()) return;
  // Matches by entry id rather than row position, whatever the status of the entry.
  std::erase_if(items, [&](const QueueItem& item) { return selected.contains(qs(item.item_id)); });
  _refresh_queue();
}

void App::_clear_files() {
  if (sending) {
    current_var->set(QStringLiteral("Liste kann während der Übertragung nicht geleert werden."));
    return;
  }
  items.clear();
  _refresh_queue();
}

void App::_schedule_queue_refresh() {
  // A burst of status changes (many small files) redraws the table once, after the pump run.
  if (_queue_refresh_scheduled) return;
  _queue_refresh_scheduled = true;
  QTimer::singleShot(0, this, [this] {
    // A direct _refresh_queue in the meantime resets the flag, and the waiting timer then has
    // nothing left to do.
    if (_queue_refresh_scheduled) _refresh_queue();
  });
}

void App::_refresh_queue() {
  _queue_refresh_scheduled = false;
  // clear() destroys the rows, so the selection is carried over by id; ids no longer in items
  // simply drop out.
  QSet<QString> selected;
  for (QTreeWidgetItem* row : file_table->selectedItems()) selected.insert(Table::row_id(row));

  file_table->setUpdatesEnabled(false);
  // Keeps the rebuild from emitting the table's signals for each cleared or reselected row. The
  // earlier state is restored afterwards, so a caller that had already blocked them keeps them
  // blocked.
  const bool blocked = file_table->blockSignals(true);
  file_table->clear();
  std::int64_t ready_bytes = 0;
  int ready = 0;
  int sent = 0;
  for (const QueueItem& item : items) {
    const QString id = qs(item.item_id);
    QTreeWidgetItem* row = file_table->add_row(
        id, {QString::fromStdString(path_to_utf8(item.path.filename())), qs(human_size(item.size)),
             status_text(item.status), QString::fromStdString(path_to_utf8(item.path.parent_path()))});
    if (item.status == "done" || item.status == "failed") file_table->set_row_tag(row, qs(item.status));
    if (selected.contains(id)) row->setSelected(true);
    // Failed entries count as ready along with pending ones. Two pending, one failed and one done
    // give "3 bereit" with the bytes of those three, and "1 bereits übertragen".
    if (item.status == "pending" || item.status == "failed") {
      ++ready;
      ready_bytes += item.size;
    } else if (item.status == "done") {
      ++sent;
    }
  }
  file_table->blockSignals(blocked);
  file_table->setUpdatesEnabled(true);

  QStringList parts;
  if (ready > 0) parts << QStringLiteral("%1 bereit · %2").arg(ready).arg(qs(human_size(ready_bytes)));
  if (sent > 0) parts << QStringLiteral("%1 bereits übertragen").arg(sent);
  queue_summary_var->set(parts.isEmpty() ? QStringLiteral("Keine Dateien in der Liste.")
                                         : parts.join(QStringLiteral(" · ")));

  for (QPushButton* button : {add_button, remove_button, clear_button}) button->setEnabled(!sending);

  _update_drop_overlay();
  _apply_send_button_state();
  _update_destination_labels();
}

}  // namespace zd
