#pragma once
// Tables with column headings and no tree column: fixed and stretching columns, a row id per row,
// text tags per row, and a natural height of a given number of rows.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <map>
#include <vector>

namespace zd {

struct TableColumn {
  QString key;
  QString heading;
  int width;
  Qt::Alignment alignment;
  bool stretches;
};

inline constexpr int TABLE_ROW_HEIGHT = 29;

class Table : public QTreeWidget {
  Q_OBJECT
 public:
  Table(QWidget* parent, std::vector<TableColumn> columns, int visible_rows);

  const std::vector<TableColumn>& columns() const { return columns_; }

  // A new row at the end, with its id and one text per column.
  QTreeWidgetItem* add_row(const QString& row_id, const QStringList& cells);
  // A new row at `index` (0: the top), the rows below keep their items and their selection.
  QTreeWidgetItem* insert_row(int index, const QString& row_id, const QStringList& cells);
  static QString row_id(const QTreeWidgetItem* row);
  QTreeWidgetItem* find_row(const QString& row_id) const;

  // Row tags: a name with a text colour; a row carries at most one.
  void configure_tag(const QString& tag, const QColor& foreground);
  void set_row_tag(QTreeWidgetItem* row, const QString& tag);  // empty: no tag
  static QString row_tag(const QTreeWidgetItem* row);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int rows_height(int rows) const;

 protected:
  bool viewportEvent(QEvent* event) override;

 private:
  void fit_columns();
  std::vector<TableColumn> columns_;
  int visible_rows_;
  std::map<QString, QColor> tags_;
};

}  // namespace zd
