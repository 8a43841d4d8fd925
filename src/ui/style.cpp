#include "ui/style.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "ui/bound_value.h"

namespace zd {

QFont ui_font(double points, bool bold) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

void apply_flat_look(QPushButton* button, const FlatButtonLook& look) {
  const QString disabled = look.disabled_foreground.isEmpty() ? look.foreground : look.disabled_foreground;
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // The border is always there, in the button's own colour, so that the focus ring (an outer line in the
  // accent colour with a gap to the face) takes no space of its own: the button keeps its size with focus.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: %8px solid %1; padding: %5px %6px; }"
                     "QPushButton:hover, QPushButton:pressed { background: %3; color: %4; border-color: %3; }"
                     "QPushButton:disabled { color: %7; }"
                     "QPushButton:focus { border: %8px double %9; background-clip: padding; }")
          .arg(look.background, look.foreground, look.active_background, look.active_foreground)
          .arg(std::max(0, look.pad_v - FLAT_FOCUS_RING))
          .arg(std::max(0, look.pad_h - FLAT_FOCUS_RING))
          .arg(disabled)
          .arg(FLAT_FOCUS_RING)
          .arg(ACCENT));
}

void set_label_colors(QLabel* label, const QString& foreground, const QString& background, int pad_h, int pad_v) {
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
  make_card(card);
  return card;
}

}  // namespace zd
