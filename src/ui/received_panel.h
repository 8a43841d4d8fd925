#pragma once
// The received card: the newest received files from the stored history and new arrivals, clearing the
// history, opening a file and the receive folder.
#include <QFrame>
#include <QStringList>
#include <optional>
#include <vector>

#include "storage/config_store.h"

class QTimeZone;

namespace zd {

struct AppContext;
class Table;

// The cells of one row: file name, size, sender, time.
QStringList received_cells(const ReceivedItem& item, const QTimeZone& zone);

class ReceivedPanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr std::size_t MAX_ROWS = 50;

  // Starts with the stored history; from here on the list is the window's own copy.
  ReceivedPanel(AppContext& context, QWidget* parent);

  const std::vector<ReceivedItem>& items() const { return items_; }

  void refresh();
  // A new arrival goes on top.
  void add(const ReceivedItem& item);
  void clear_history();
  std::optional<ReceivedItem> selected_item() const;
  void open_selected();
  void open_receive_dir();

 private:
  AppContext& context_;
  std::vector<ReceivedItem> items_;  // newest first
  Table* table_ = nullptr;
};

}  // namespace zd
