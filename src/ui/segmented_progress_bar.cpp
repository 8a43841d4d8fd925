/*
 * Draws a row of equal segments, each filled from the left by its own percentage. set_segments
 * fixes the ids and their order, set_progress and complete_all change the stored percentages, and
 * each of them requests a repaint. paintEvent recomputes the whole geometry from the current size.
 */
#include "ui/segmented_progress_bar.h"

#include <QPainter>
#include <algorithm>

namespace zd {

SegmentedProgressBar::SegmentedProgressBar(QWidget* parent, int height) : QWidget(parent) {
  setFixedHeight(height);
  setFocusPolicy(Qt::NoFocus);
  // Qt no longer clears the background, so paintEvent has to cover the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void SegmentedProgressBar::set_segments(const QStringList& item_ids) {
  segments_ = item_ids;
  progress_.clear();
  for (const QString& id : segments_) progress_[id] = 0.0;
  update();
}

void SegmentedProgressBar::set_progress(const QString& item_id, double percent) {
  auto it = progress_.find(item_id);
  // Ids outside the current set are dropped, so a late report cannot add an entry.
  if (it == progress_.end()) return;
  it->second = std::clamp(percent, 0.0, 100.0);
  update();
}

void SegmentedProgressBar::complete_all() {
  for (auto& [id, percent] : progress_) percent = 100.0;
  update();
}

double SegmentedProgressBar::progress(const QString& item_id) const {
  auto it = progress_.find(item_id);
  return it == progress_.end() ? 0.0 : it->second;
}

void SegmentedProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  const double width = std::max(1, this->width());
  const double height = std::max(1, this->height());
  painter.fillRect(QRectF(0, 0, width, height), TRACK);
  const auto n = static_cast<double>(segments_.size());
  if (segments_.isEmpty()) return;
  const double gap = segments_.size() <= 16 ? 2.0 : 1.0;
  // Width 100 with 3 segments: gap 2, usable 96, segment 32, starting at 0, 34 and 68.
  const double usable = std::max(1.0, width - gap * (n - 1));
  const double segment = usable / n;
  double x = 0.0;
  for (qsizetype i = 0; i < segments_.size(); ++i) {
    const double percent = progress(segments_[i]);
    if (percent > 0) painter.fillRect(QRectF(x, 0, segment * percent / 100.0, height), FILL);
    const double end = x + segment;
    if (i + 1 < segments_.size()) painter.fillRect(QRectF(end, 0, gap, height), SEPARATOR);
    x = end + gap;
  }
}

}  // namespace zd
