#pragma once
// Small observable values that connect window state and widgets: setting one updates every
// widget bound to it, and an editable widget writes back into it.
#include <QObject>
#include <QString>
#include <QStringList>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace zd {

class TextVar : public QObject {
  Q_OBJECT
 public:
  explicit TextVar(QString initial = {}, QObject* parent = nullptr);
  const QString& get() const { return value_; }
  void set(const QString& value);

 signals:
  void changed(const QString& value);

 private:
  QString value_;
};

class SwitchVar : public QObject {
  Q_OBJECT
 public:
  explicit SwitchVar(bool initial = false, QObject* parent = nullptr);
  bool get() const { return value_; }
  void set(bool value);

 signals:
  void changed(bool value);

 private:
  bool value_;
};

// The label always shows the value.
void bind(QLabel* label, TextVar* var);
// What a screen reader says for a widget that shows a value: "{caption}: {value}", or the caption alone while
// the value is empty, kept current. Labels expose no text of their own to assistive technology, only this name.
QString spoken_name(const QString& caption, const QString& value);
void bind_spoken_name(QWidget* widget, const QString& caption, TextVar* var,
                      QString (*spoken_value)(const QString&) = nullptr);
// Two-way: typing writes the value, setting the value replaces the text.
void bind(QLineEdit* entry, TextVar* var);
// A read-only chooser: the value is the chosen entry's text; a value that is no entry shows no choice.
// Only a choice by the user writes the value.
void bind(QComboBox* combo, TextVar* var);
// Gives a bound chooser these entries, without touching the value; an unchanged list is left as it is (an open
// drop-down keeps its highlight). Then shows the value again.
void set_choices(QComboBox* combo, const TextVar* var, const QStringList& labels);
// A check item that shows the switch. The item's own toggling is left to its owner, which sets
// the switch first and then runs its operation.
void bind(QAction* action, SwitchVar* var);

}  // namespace zd
