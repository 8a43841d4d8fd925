// The list of received files: the table from the stored history, new arrivals, clearing and opening.
#include <QDateTime>
#include <QEvent>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimeZone>
#include <QTreeWidgetItem>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "desktop/open_path.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/app.h"
#include "ui/segmented_progress_bar.h"
#include "ui/tables.h"

namespace zd {

namespace {

constexpr std::size_t kMaxReceivedRows = 50;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString file_name_of(const std::string& path) { return qs(path_to_utf8(path_from_utf8(path).filename())); }

QString folder_of(const std::string& path) { return qs(path_to_utf8(path_from_utf8(path).parent_path())); }

// "05.03. 14:07" in `zone`; nothing for a record without a time. Callers look the system's zone up once per
// table update: local time asked of the C library per row makes it check /etc/localtime again every time.
QString time_text(double received_at, const QTimeZone& zone) {
  if (received_at == 0.0 || !std::isfinite(received_at)) return {};
  const auto msecs = static_cast<qint64>(std::llround(received_at * 1000.0));
  return QDateTime::fromMSecsSinceEpoch(msecs, zone).toString(QStringLiteral("dd.MM. HH:mm"));
}

QStringList received_cells(const ReceivedItem& item, const QTimeZone& zone) {
  // A file whose SHA-256 matched the sender's says so beside its size.
  const QString size = qs(human_size(item.size)) + (item.verified ? QString::fromUtf8(" \u00b7 geprüft") : QString());
  return {file_name_of(item.path), size, qs(item.peer), time_text(item.received_at, zone)};
}

// Double clicks on the table's empty part too: the user then learns that nothing is selected.
class DoubleClickFilter : public QObject {
 public:
  DoubleClickFilter(QObject* parent, App* app) : QObject(parent), app_(app) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonDblClick && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      // The view selects the row under the pointer on the press before; opening waits for that to settle.
      QMetaObject::invokeMethod(
          app_, [app = app_] { app->_open_selected_received(); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  App* app_;
};

}  // namespace

void App::_bind_received_double_click() {
  received_table->viewport()->installEventFilter(new DoubleClickFilter(received_table, this));
}

void App::_refresh_received() {
  if (!received_table) return;
  QString selected;
  if (QTreeWidgetItem* row = received_table->currentItem(); row && row->isSelected())
    selected = Table::row_id(row);
  else if (const QList<QTreeWidgetItem*> rows = received_table->selectedItems(); !rows.isEmpty())
    selected = Table::row_id(rows.front());

  received_table->clear();
  const QTimeZone zone = QTimeZone::systemTimeZone();
  const std::size_t count = std::min(received_items.size(), kMaxReceivedRows);
  for (std::size_t i = 0; i < count; ++i) {
    const ReceivedItem& item = received_items[i];
    received_table->add_row(qs(item.item_id), received_cells(item, zone));
  }
  if (selected.isEmpty()) return;
  if (QTreeWidgetItem* row = received_table->find_row(selected)) {
    received_table->setCurrentItem(row);
    row->setSelected(true);
  }
}

void App::_on_received_file(const ev::ReceivedFile& event) {
  if (_incoming_active > 0) --_incoming_active;
  if (transfer_progress) transfer_progress->complete_all();
  const ReceivedItem& item = event.item;
  received_items.insert(received_items.begin(), item);
  if (received_items.size() > kMaxReceivedRows) received_items.resize(kMaxReceivedRows);
  // One new row on top instead of a rebuild: the cost stays the same however full the list is, and the
  // selected row keeps its item.
  if (received_table) {
    received_table->insert_row(0, qs(item.item_id), received_cells(item, QTimeZone::systemTimeZone()));
    while (received_table->topLevelItemCount() > static_cast<int>(kMaxReceivedRows)) {
      QTreeWidgetItem* oldest = received_table->topLevelItem(received_table->topLevelItemCount() - 1);
      // A selection that falls off the end ends; the view would otherwise hand it to the row above.
      if (oldest->isSelected() || received_table->currentItem() == oldest) received_table->selectionModel()->clear();
      delete received_table->takeTopLevelItem(received_table->topLevelItemCount() - 1);
    }
  }
  current_var->set(QStringLiteral("Empfangen: %1 · %2 → %3")
                       .arg(file_name_of(item.path), qs(human_size(item.size)), folder_of(item.path)));
}

void App::_clear_received_history() {
  received_items.clear();
  QString failure;
  try {
    std::lock_guard lock(config_store->lock);
    config_store->received_files.clear();
    config_store->save();
  } catch (const std::exception& error) {
    failure = QString::fromStdString(failure_text(error));
  }
  _refresh_received();
  if (!failure.isEmpty()) {
    // The list is empty for this run; the file still holds the old entries, and the user is told.
    const QString text = QStringLiteral("Empfangsliste konnte nicht gespeichert werden:\n%1").arg(failure);
    _log(text);
    _show_box(QMessageBox::Critical, text);
    return;
  }
  current_var->set(QStringLiteral("Empfangsliste geleert. Dateien wurden nicht gelöscht."));
}

std::optional<ReceivedItem> App::_selected_received_item() {
  if (!received_table) return std::nullopt;
  const QList<QTreeWidgetItem*> rows = received_table->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  const std::string id = Table::row_id(rows.front()).toStdString();
  for (const ReceivedItem& item : received_items)
    if (item.item_id == id) return item;
  return std::nullopt;
}

void App::_open_selected_received() {
  std::optional<ReceivedItem> item = _selected_received_item();
  if (!item) {
    _show_box(QMessageBox::Information, QStringLiteral("Wähle zuerst eine empfangene Datei."));
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path_from_utf8(item->path), ec)) {
    _show_box(QMessageBox::Critical, QStringLiteral("Die Datei wurde am gespeicherten Ort nicht mehr gefunden."));
    return;
  }
  try {
    open_path(item->path);
  } catch (const std::exception& error) {
    _show_box(
        QMessageBox::Critical,
        QStringLiteral("Datei konnte nicht geöffnet werden:\n%1").arg(QString::fromStdString(failure_text(error))));
  }
}

void App::_open_receive_dir() {
  try {
    open_path(path_to_utf8(receive_dir()));
  } catch (const std::exception& error) {
    _show_box(
        QMessageBox::Critical,
        QStringLiteral("Ordner konnte nicht geöffnet werden:\n%1").arg(QString::fromStdString(failure_text(error))));
  }
}

}  // namespace zd
