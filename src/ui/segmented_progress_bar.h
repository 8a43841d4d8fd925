#pragma once
// A progress bar with one segment per file of a run (or one for an incoming upload).
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>

namespace zd {

class SegmentedProgressBar : public QWidget {
  Q_OBJECT
 public:
  static inline const QColor TRACK{0xe7, 0xeb, 0xef};
  static inline const QColor FILL{0x1f, 0x6f, 0xeb};
  static inline const QColor SEPARATOR{0xff, 0xff, 0xff};

  explicit SegmentedProgressBar(QWidget* parent = nullptr, int height = 12);

  void set_segments(const QStringList& item_ids);
  void set_progress(const QString& item_id, double percent);
  void complete_all();

  const QStringList& segments() const { return segments_; }
  double progress(const QString& item_id) const;
  // The whole run in percent: the mean of the segments, 0 without any.
  double overall() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Tells assistive technology when the whole percentage it reads has changed.
  void announce();

  QStringList segments_;
  std::map<QString, double> progress_;
  int announced_ = 0;
};

}  // namespace zd
