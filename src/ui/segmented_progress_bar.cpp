/*
 * Draws a flat bar with one equal segment per item id and reports its state to screen readers.
 * set_segments fixes the ids and their order, set_progress and complete_all change the
 * percentages, and each accepted change asks for a repaint and calls announce. Painting, the
 * accessible name and the accessible value all read the same map through progress and overall, so
 * picture and speech agree. A percentage for an id that set_segments did not name is dropped.
 */
#include "ui/segmented_progress_bar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace zd {

namespace {

// Rounds down, so 99.7 is spoken as 99 and 100 appears only when every segment is full.
int whole_percent(double percent) { return static_cast<int>(std::floor(percent)); }

#if QT_CONFIG(accessibility)
// A screen reader sees a progress bar: its name carries the percentage ("Übertragung: 42 %") and its value
// interface the same number.
class ProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressAccessible(SegmentedProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name) return QAccessibleWidget::text(t);
    const QString caption = QAccessibleWidget::text(QAccessible::Name);
    return caption + QStringLiteral(": %1 %").arg(whole_percent(bar()->overall()));
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast is needed because the value interface is the second base class: its address differs
    // from that of `this`, and a void pointer could not correct that later.
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QVariant currentValue() const override { return whole_percent(bar()->overall()); }
  void setCurrentValue(const QVariant&) override {}  // shown, never set by the user
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  SegmentedProgressBar* bar() const { return static_cast<SegmentedProgressBar*>(widget()); }
};

// Qt asks the factories for each class name up an object's inheritance chain, so a null answer
// leaves other widgets to their usual interfaces.
QAccessibleInterface* progress_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String(SegmentedProgressBar::staticMetaObject.className()) && object->isWidgetType())
    return new ProgressAccessible(static_cast<SegmentedProgressBar*>(object));
  return nullptr;
}
#endif

}  // namespace

SegmentedProgressBar::SegmentedProgressBar(QWidget* parent, int height) : QWidget(parent) {
  setFixedHeight(height);
  setFocusPolicy(Qt::NoFocus);
  // Qt no longer clears the background before a repaint, so paintEvent must cover the whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
#if QT_CONFIG(accessibility)
  // A function-local static runs its initializer once, so the factory is installed with the first
  // bar and not again for later ones.
  static const bool factory_installed = [] {
    QAccessible::installFactory(progress_accessible);
    return true;
  }();
  (void)factory_installed;
#endif
}

void SegmentedProgressBar::set_segments(const QStringList& item_ids) {
  segments_ = item_ids;
  progress_.clear();
  for (const QString& id : segments_) progress_[id] = 0.0;
  update();
  announce();
}

void SegmentedProgressBar::set_progress(const QString& item_id, double percent) {
  auto it = progress_.find(item_id);
  if (it == progress_.end()) return;
  it->second = std::clamp(percent, 0.0, 100.0);
  update();
  announce();
}

void SegmentedProgressBar::complete_all() {
  for (auto& [id, percent] : progress_) percent = 100.0;
  update();
  announce();
}

double SegmentedProgressBar::progress(const QString& item_id) const {
  auto it = progress_.find(item_id);
  return it == progress_.end() ? 0.0 : it->second;
}

double SegmentedProgressBar::overall() const {
  if (segments_.isEmpty()) return 0.0;
  const double sum = std::accumulate(segments_.begin(), segments_.end(), 0.0,
                                     [this](double total, const QString& id) { return total + progress(id); });
  return sum / static_cast<double>(segments_.size());
}

// Compares whole percentages, so a step from 42.1 to 42.8 stays silent and one to 43.0 is
// announced. The new number is remembered even while no assistive technology is active.
void SegmentedProgressBar::announce() {
  const int now = whole_percent(overall());
  if (now == announced_) return;
  announced_ = now;
#if QT_CONFIG(accessibility)
  if (!QAccessible::isActive()) return;
  QAccessibleValueChangeEvent value(this, now);
  QAccessible::updateAccessibility(&value);
  QAccessibleEvent name(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&name);
#endif
}

void SegmentedProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  const double width = std::max(1, this->width());
  const double height = std::max(1, this->height());
  // The track comes before the early return, so a bar without segments is still fully painted.
  painter.fillRect(QRectF(0, 0, width, height), TRACK);
  const auto n = static_cast<double>(segments_.size());
  if (segments_.isEmpty()) return;
  const double gap = segments_.size() <= 16 ? 2.0 : 1.0;
  // Only the gaps between segments are taken off. With a width of 100 and 4 segments the gap is 2,
  // so 94 remain and each segment is 23.5 wide; they start at 0, 25.5, 51 and 76.5, and the last
  // ends at 100.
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
