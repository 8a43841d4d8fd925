/*
 * Shows rows of text under headings on top of a tree widget whose tree features are switched off.
 * Column descriptions given at construction set headings, alignment and widths; each row keeps its
 * id and tag in extra data roles of its first column, so no separate row index has to be kept in
 * step. The height hints count on the delegate giving rows the same fixed height. Whenever the
 * viewport is resized, the widths are shared out anew.
 */
#include "ui/tables.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/style.h"

namespace zd {

namespace {

// Both roles are written and read on column 0 only; asking another column for them finds nothing.
constexpr int ROW_ID_ROLE = Qt::UserRole;
constexpr int TAG_ROLE = Qt::UserRole + 1;

class RowHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The width still follows the cell's content; only the height is forced, because rows_height()
  // multiplies by the same constant.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(TABLE_ROW_HEIGHT);
    return size;
  }
};

}  // namespace

Table::Table(QWidget* parent, std::vector<TableColumn> columns, int visible_rows)
    : QTreeWidget(parent), columns_(std::move(columns)), visible_rows_(visible_rows) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setItemDelegate(new RowHeightDelegate(this));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setColumnCount(static_cast<int>(columns_.size()));
  QStringList headings;
  for (const TableColumn& column : columns_) headings << column.heading;
  setHeaderLabels(headings);
  header()->setFont(ui_font(9, true));
  header()->setDefaultAlignment(Qt::AlignCenter);
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  // Fixed mode keeps the user from dragging sections; setColumnWidth() still works, and
  // fit_columns() relies on that.
  for (int i = 0; i < columnCount(); ++i) {
    header()->setSectionResizeMode(i, QHeaderView::Fixed);
    setColumnWidth(i, columns_[static_cast<std::size_t>(i)].width);
  }
}

QTreeWidgetItem* Table::add_row(const QString& id, const QStringList& cells) {
  return insert_row(topLevelItemCount(), id, cells);
}

QTreeWidgetItem* Table::insert_row(int index, const QString& id, const QStringList& cells) {
  auto* row = new QTreeWidgetItem(cells);
  row->setData(0, ROW_ID_ROLE, id);
  for (std::size_t i = 0; i < columns_.size(); ++i)
    row->setTextAlignment(static_cast<int>(i), columns_[i].alignment | Qt::AlignVCenter);
  insertTopLevelItem(index, row);
  return row;
}

QString Table::row_id(const QTreeWidgetItem* row) { return row ? row->data(0, ROW_ID_ROLE).toString() : QString(); }

// Linear search from the top; with duplicate ids the first row wins, and an unknown id gives null.
QTreeWidgetItem* Table::find_row(const QString& id) const {
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (row_id(topLevelItem(i)) == id) return topLevelItem(i);
  return nullptr;
}

// Rows that already carry the tag keep their old colour until set_row_tag() is called on them
// again.
void Table::configure_tag(const QString& tag, const QColor& foreground) { tags_[tag] = foreground; }

void Table::set_row_tag(QTreeWidgetItem* row, const QString& tag) {
  row->setData(0, TAG_ROLE, tag);
  auto it = tags_.find(tag);
  for (int i = 0; i < columnCount(); ++i) {
    // An empty or unconfigured tag clears the colour by storing an invalid value, so the row falls
    // back to the palette. The tag's name is stored either way.
    if (it == tags_.end())
      row->setData(i, Qt::ForegroundRole, QVariant());
    else
      row->setForeground(i, it->second);
  }
}

QString Table::row_tag(const QTreeWidgetItem* row) { return row ? row->data(0, TAG_ROLE).toString() : QString(); }

// Heading, rows and the frame's upper and lower edge; with 3 rows the rows' share is 3 * 29 = 87
// pixels.
int Table::rows_height(int rows) const {
  return header()->sizeHint().height() + rows * TABLE_ROW_HEIGHT + 2 * frameWidth();
}

QSize Table::sizeHint() const {
  int width = 0;
  for (const TableColumn& column : columns_) width += column.width;
  return {width + 2 * frameWidth(), rows_height(visible_rows_)};
}

// Asks for at most two rows, so a layout can shrink the table well below its natural height.
QSize Table::minimumSizeHint() const { return {200, rows_height(std::min(visible_rows_, 2))}; }

bool Table::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) fit_columns();
  return QTreeWidget::viewportEvent(event);
}

// Fixed columns keep their width; the stretching ones share what is left, in the ratio of their widths.
void Table::fit_columns() {
  const int available = viewport()->width();
  int fixed = 0;
  int stretch_base = 0;
  for (const TableColumn& column : columns_) (column.stretches ? stretch_base : fixed) += column.width;
  if (stretch_base == 0) return;
  // Example: fixed columns of 100, stretching ones of 200 and 100, viewport 500. 400 pixels are
  // left; the first gets 400 * 200 / 300 = 266 and the last takes the remaining 134, so rounding
  // leaves no gap.
  const int for_stretch = std::max(0, available - fixed);
  int given = 0;
  int last_stretch = -1;
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].stretches) last_stretch = static_cast<int>(i);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TableColumn& column = columns_[i];
    int width = column.width;
    if (column.stretches) {
      width = static_cast<int>(i) == last_stretch
                  ? for_stretch - given
                  : static_cast<int>(static_cast<long long>(for_stretch) * column.width / stretch_base);
      // No stretching column falls below 40 pixels, even when the fixed ones already fill the
      // viewport; the sum may then exceed the available width.
      width = std::max(width, 40);
      given += width;
    }
    setColumnWidth(static_cast<int>(i), width);
  }
}

}  // namespace zd
