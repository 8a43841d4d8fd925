#include "ui/style.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "ui/bound_value.h"

namespace zd {

QFont ui_font(double points, bool bold) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

namespace {

// The focus ring of a flat button, drawn over the button after it has painted itself: a line in the accent
// colour along its edge and a white gap to its face, inside its own rectangle so that nothing moves.
class FlatFocusRing : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* button = qobject_cast<QPushButton*>(watched);
    if (event->type() != QEvent::Paint || !button || !button->hasFocus()) return false;
    static_cast<QObject*>(button)->event(event);  // the button's own painting first
    QPainter painter(button);
    const QRectF edge = QRectF(button->rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(QColor(ACCENT), 2));
    painter.drawRect(edge);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawRect(edge.adjusted(2, 2, -2, -2));
    return true;
  }
};

}  // namespace

void apply_flat_look(QPushButton* button, const FlatButtonLook& look) {
  const QString disabled = look.disabled_foreground.isEmpty() ? look.foreground : look.disabled_foreground;
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // The toolkit's dotted focus frame gives way to the ring.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %5px %6px;"
                                       " outline: none; }"
                                       "QPushButton:hover, QPushButton:pressed { background: %3; color: %4; }"
                                       "QPushButton:disabled { color: %7; }")
                            .arg(look.background, look.foreground, look.active_background, look.active_foreground)
                            .arg(look.pad_v)
                            .arg(look.pad_h)
                            .arg(disabled));
  if (!button->property("zdFocusRing").toBool()) {
    button->installEventFilter(new FlatFocusRing(button));
    button->setProperty("zdFocusRing", true);
  }
}

void set_label_colors(QLabel* label, const QString& foreground, const QString& background, int pad_h, int pad_v) {
  // The style sheet wants vertical padding first, the reverse of the parameter order: pad_h 10 and
  // pad_v 5 become "5px 10px".
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: none; padding: %3px %4px; }")
                           .arg(foreground, background.isEmpty() ? QStringLiteral("transparent") : background)
                           .arg(pad_v)
                           .arg(pad_h));
}

void set_button_style(QPushButton* button, const QString& style) {
  button->setProperty("zdStyle", style);
  // The application style sheet selects on the property; make it look again.
  button->style()->unpolish(button);
  button->style()->polish(button);
}

void make_card(QWidget* frame) {
  frame->setAttribute(Qt::WA_StyledBackground, true);
  frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; }")
                           .arg(frame->objectName(), CARD_BACKGROUND, CARD_BORDER));
}

QLabel* make_code_note_label(QWidget* parent, const QString& name, TextVar* var) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setFont(ui_font(9, true));
  set_label_colors(label, ERROR_FOREGROUND);
  bind(label, var);
  // Shown only while there is something to say; an empty label would still take its place in the row.
  label->setVisible(!var->get().isEmpty());
  QObject::connect(var, &TextVar::changed, label, [label](const QString& text) { label->setVisible(!text.isEmpty()); });
  return label;
}

QLabel* make_label(QWidget* parent, const QString& name, const QString& text, double points, bool bold,
                   const QString& color) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(ui_font(points, bold));
  set_label_colors(label, color);
  return label;
}

QPushButton* make_themed_button(QWidget* parent, const QString& name, const QString& text, const QString& style) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  // Otherwise Enter in a dialog could press this button as an auto-default one.
  button->setAutoDefault(false);
  set_button_style(button, style);
  return button;
}

QWidget* make_frame(QWidget* parent, const QString& name) {
  auto* frame = new QWidget(parent);
  frame->setObjectName(name);
  return frame;
}

QFrame* make_card_frame(QWidget* parent, const QString& name) {
  auto* card = new QFrame(parent);
  card->setObjectName(name);
  // Needs the object name set above for its selector.
  make_card(card);
  return card;
}

}  // namespace zd
