#pragma once
// The window's look in one place: fonts, colours and the style sheets of flat buttons and labels.
#include <QFont>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace zd {

class TextVar;

inline const QString WINDOW_BACKGROUND = QStringLiteral("#f4f6f8");
inline const QString CARD_BACKGROUND = QStringLiteral("#ffffff");
inline const QString CARD_BORDER = QStringLiteral("#dfe3e8");
inline const QString ERROR_FOREGROUND = QStringLiteral("#a2282d");
// The blue of the flat buttons and the own code; also the colour of the keyboard focus ring.
inline const QString ACCENT = QStringLiteral("#1f6feb");

// "Segoe UI" at the given point size; the toolkit substitutes where the family is missing.
QFont ui_font(double points, bool bold = false);

// Colours and padding of a flat button: no border, hand cursor, `active` under the pointer or pressed; with the
// keyboard focus a ring in the accent colour along its edge.
struct FlatButtonLook {
  QString background;
  QString foreground = QStringLiteral("white");
  QString active_background;
  QString active_foreground = QStringLiteral("white");
  QString disabled_foreground;  // empty: as foreground
  int pad_h = 0;
  int pad_v = 0;
};
void apply_flat_look(QPushButton* button, const FlatButtonLook& look);

// A label's colours (background empty: transparent) and padding in pixels.
void set_label_colors(QLabel* label, const QString& foreground, const QString& background = {}, int pad_h = 0,
                      int pad_v = 0);

// Named styles of themed buttons ("Primary", "Compact"; empty for the default style).
void set_button_style(QPushButton* button, const QString& style);

// The note beside the own pair code (why it no longer pairs), in the error colour; hidden while `var` is empty.
QLabel* make_code_note_label(QWidget* parent, const QString& name, TextVar* var);

// Turns a frame into a card: white, with a 1-pixel border.
void make_card(QWidget* frame);

// The window's building blocks; each carries `name` as its objectName.
QLabel* make_label(QWidget* parent, const QString& name, const QString& text, double points, bool bold,
                   const QString& color);
QPushButton* make_themed_button(QWidget* parent, const QString& name, const QString& text, const QString& style);
QWidget* make_frame(QWidget* parent, const QString& name);
QFrame* make_card_frame(QWidget* parent, const QString& name);

}  // namespace zd
