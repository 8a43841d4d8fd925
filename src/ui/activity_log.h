#pragma once
// The activity log: timestamped lines kept in a hidden text store, and the window that shows them.
#include <QObject>
#include <QString>

class QPlainTextEdit;
class QWidget;

namespace zd {

class ActivityLog : public QObject {
  Q_OBJECT
 public:
  // The log keeps the newest lines only, so a long run or a flood of pings cannot eat the memory.
  static constexpr int MAX_LINES = 5000;

  explicit ActivityLog(QWidget* window);
  void add(const QString& text);
  QString text() const;
  // The activity window (objectName activity_window), a copy of the log at the moment it opens.
  void open_window();

 private:
  QWidget* window_;
  QPlainTextEdit* store_;  // objectName log_text; never placed, so never visible
};

}  // namespace zd
