#include "ui/received_panel.h"

#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimeZone>
#include <QTreeWidgetItem>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/constants.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "storage/files.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/message_boxes.h"
#include "ui/open_later.h"
#include "ui/qt_text.h"
#include "ui/style.h"
#include "ui/tables.h"

namespace zd {

namespace {

QString file_name_of(const std::string& path) { return qs(path_to_utf8(path_from_utf8(path).filename())); }

QString folder_of(const std::string& path) { return qs(path_to_utf8(path_from_utf8(path).parent_path())); }

// "05.03. 14:07" in `zone`; nothing for a record without a time. Callers look the system's zone up once per
// table update: local time asked of the C library per row makes it check /etc/localtime again every time.
QString time_text(double received_at, const QTimeZone& zone) {
  if (received_at == 0.0 || !std::isfinite(received_at)) return {};
  const auto msecs = static_cast<qint64>(std::llround(received_at * 1000.0));
  return QDateTime::fromMSecsSinceEpoch(msecs, zone).toString(QStringLiteral("dd.MM. HH:mm"));
}

// The full path of the receive folder for the caption; the folder itself is made when it is first needed.
QString receive_folder_text() {
  try {
    return qs(path_to_utf8(receive_dir()));
  } catch (const std::exception&) {
    return qs(path_to_utf8(home_dir() / "Downloads" / std::string(APP_NAME)));
  }
}

// Double clicks on the table's empty part too: the user then learns that nothing is selected.
class DoubleClickFilter : public QObject {
 public:
  DoubleClickFilter(QObject* parent, ReceivedPanel* panel) : QObject(parent), panel_(panel) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonDblClick && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      // The view selects the row under the pointer on the press before; opening waits for that to settle.
      QMetaObject::invokeMethod(
          panel_, [panel = panel_] { panel->open_selected(); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  ReceivedPanel* panel_;
};

// The size cell of a verified file says so in words to the pointer and to screen readers.
void describe_check(QTreeWidgetItem* row, const ReceivedItem& item) {
  if (row == nullptr || !item.verified) return;
  const QString words = QStringLiteral("%1, SHA-256 geprüft").arg(qs(human_size(item.size)));
  row->setToolTip(1, words);
  row->setData(1, Qt::AccessibleTextRole, words);
}

}  // namespace

QStringList received_cells(const ReceivedItem& item, const QTimeZone& zone) {
  // A file whose SHA-256 matched the sender's is marked beside its size; the column keeps its width, so the
  // mark is short and its tooltip and accessible text say it in words.
  const QString size = qs(human_size(item.size)) + (item.verified ? QStringLiteral(" \u2713") : QString());
  return {file_name_of(item.path), size, qs(item.peer), time_text(item.received_at, zone)};
}

ReceivedPanel::ReceivedPanel(AppContext& context, QWidget* parent)
    : QFrame(parent), context_(context), items_(context.settings.received_files()) {
  setObjectName(QStringLiteral("receive_card"));
  make_card(this);
  // Grows with the window like the send card; three rows at the least.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* receive_stack = new QVBoxLayout(this);
  receive_stack->setContentsMargins(14, 11, 14, 11);
  receive_stack->setSpacing(0);
  QWidget* header = make_frame(this, QStringLiteral("receive_header"));
  auto* receive_row = new QHBoxLayout(header);
  receive_row->setContentsMargins(0, 0, 0, 0);
  receive_row->setSpacing(0);
  receive_row->addWidget(make_label(header, QStringLiteral("receive_title"), QStringLiteral("Empfangen"), 12, true,
                                    QStringLiteral("#181b20")));
  QLabel* folder = make_label(header, QStringLiteral("receive_folder_label"),
                              QStringLiteral("  ·  ") + receive_folder_text(), 8, false, QStringLiteral("#7a828b"));
  folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  receive_row->addWidget(folder, 1);
  QPushButton* open_button =
      make_themed_button(header, QStringLiteral("received_open_button"), QStringLiteral("Öffnen"), "Compact");
  QPushButton* clear_button =
      make_themed_button(header, QStringLiteral("received_clear_button"), QStringLiteral("Leeren"), "Compact");
  connect(open_button, &QPushButton::clicked, this, &ReceivedPanel::open_selected);
  connect(clear_button, &QPushButton::clicked, this, &ReceivedPanel::clear_history);
  receive_row->addWidget(open_button);
  receive_row->addSpacing(7);
  receive_row->addWidget(clear_button);
  receive_stack->addWidget(header);
  receive_stack->addSpacing(8);
  table_ = new Table(this,
                     {{QStringLiteral("name"), QStringLiteral("Datei"), 430, Qt::AlignLeft, true},
                      {QStringLiteral("size"), QStringLiteral("Größe"), 95, Qt::AlignRight, false},
                      {QStringLiteral("from"), QStringLiteral("Von"), 220, Qt::AlignLeft, true},
                      {QStringLiteral("time"), QStringLiteral("Zeit"), 105, Qt::AlignLeft, false}},
                     3);
  table_->setObjectName(QStringLiteral("received_table"));
  table_->setAccessibleName(QStringLiteral("Empfangene Dateien"));
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The frame's width comes from the style sheet, which a widget takes on when it is polished.
  table_->ensurePolished();
  table_->setMinimumHeight(table_->rows_height(3));
  table_->viewport()->installEventFilter(new DoubleClickFilter(table_, this));
  receive_stack->addWidget(table_);
}

void ReceivedPanel::refresh() {
  QString selected;
  if (QTreeWidgetItem* row = table_->currentItem(); row && row->isSelected())
    selected = Table::row_id(row);
  else if (const QList<QTreeWidgetItem*> rows = table_->selectedItems(); !rows.isEmpty())
    selected = Table::row_id(rows.front());

  table_->clear();
  const QTimeZone zone = QTimeZone::systemTimeZone();
  const std::size_t count = std::min(items_.size(), MAX_ROWS);
  for (std::size_t i = 0; i < count; ++i)
    describe_check(table_->add_row(qs(items_[i].item_id), received_cells(items_[i], zone)), items_[i]);
  if (selected.isEmpty()) return;
  if (QTreeWidgetItem* row = table_->find_row(selected)) {
    table_->setCurrentItem(row);
    row->setSelected(true);
  }
}

void ReceivedPanel::add(const ReceivedItem& item) {
  items_.insert(items_.begin(), item);
  if (items_.size() > MAX_ROWS) items_.resize(MAX_ROWS);
  // One new row on top instead of a rebuild: the cost stays the same however full the list is, and the
  // selected row keeps its item.
  describe_check(table_->insert_row(0, qs(item.item_id), received_cells(item, QTimeZone::systemTimeZone())), item);
  while (table_->topLevelItemCount() > static_cast<int>(MAX_ROWS)) {
    QTreeWidgetItem* oldest = table_->topLevelItem(table_->topLevelItemCount() - 1);
    // A selection that falls off the end ends; the view would otherwise hand it to the row above.
    if (oldest->isSelected() || table_->currentItem() == oldest) table_->selectionModel()->clear();
    delete table_->takeTopLevelItem(table_->topLevelItemCount() - 1);
  }
  context_.status->set(QStringLiteral("Empfangen: %1 · %2 → %3")
                           .arg(file_name_of(item.path), qs(human_size(item.size)), folder_of(item.path)));
}

void ReceivedPanel::clear_history() {
  items_.clear();
  QString failure;
  try {
    context_.settings.clear_received_files();
  } catch (const std::exception& error) {
    failure = qs(failure_text(error));
  }
  refresh();
  if (!failure.isEmpty()) {
    // The list is empty for this run; the file still holds the old entries, and the user is told.
    const QString text = QStringLiteral("Empfangsliste konnte nicht gespeichert werden:\n%1").arg(failure);
    context_.log->add(text);
    context_.boxes->show(QMessageBox::Critical, text);
    return;
  }
  context_.status->set(QStringLiteral("Empfangsliste geleert. Dateien wurden nicht gelöscht."));
}

std::optional<ReceivedItem> ReceivedPanel::selected_item() const {
  const QList<QTreeWidgetItem*> rows = table_->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  const std::string id = Table::row_id(rows.front()).toStdString();
  for (const ReceivedItem& item : items_)
    if (item.item_id == id) return item;
  return std::nullopt;
}

void ReceivedPanel::open_selected() {
  std::optional<ReceivedItem> item = selected_item();
  if (!item) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Wähle zuerst eine empfangene Datei."));
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path_from_utf8(item->path), ec)) {
    context_.boxes->show(QMessageBox::Critical,
                         QStringLiteral("Die Datei wurde am gespeicherten Ort nicht mehr gefunden."));
    return;
  }
  open_later(this, item->path, [this](const QString& failure) {
    context_.boxes->show(QMessageBox::Critical, QStringLiteral("Datei konnte nicht geöffnet werden:\n%1").arg(failure));
  });
}

void ReceivedPanel::open_receive_dir() {
  const auto failed = [this](const QString& failure) {
    context_.boxes->show(QMessageBox::Critical,
                         QStringLiteral("Ordner konnte nicht geöffnet werden:\n%1").arg(failure));
  };
  std::string folder;
  try {
    folder = path_to_utf8(receive_dir());  // made here when it is missing
  } catch (const std::exception& error) {
    failed(qs(failure_text(error)));
    return;
  }
  open_later(this, folder, failed);
}

}  // namespace zd
