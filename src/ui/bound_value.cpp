#include "ui/bound_value.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

namespace zd {

TextVar::TextVar(QString initial, QObject* parent) : QObject(parent), value_(std::move(initial)) {}

void TextVar::set(const QString& value) {
  if (value == value_) return;
  value_ = value;
  emit changed(value_);
}

SwitchVar::SwitchVar(bool initial, QObject* parent) : QObject(parent), value_(initial) {}

void SwitchVar::set(bool value) {
  if (value == value_) return;
  value_ = value;
  emit changed(value_);
}

void bind(QLabel* label, TextVar* var) {
  label->setText(var->get());
  QObject::connect(var, &TextVar::changed, label, &QLabel::setText);
}

QString spoken_name(const QString& caption, const QString& value) {
  return value.isEmpty() ? caption : caption + QStringLiteral(": ") + value;
}

void bind_spoken_name(QWidget* widget, const QString& caption, TextVar* var, QString (*spoken_value)(const QString&)) {
  const auto apply = [widget, caption, spoken_value](const QString& value) {
    widget->setAccessibleName(spoken_name(caption, spoken_value ? spoken_value(value) : value));
  };
  apply(var->get());
  QObject::connect(var, &TextVar::changed, widget, apply);
}

void bind(QLineEdit* entry, TextVar* var) {
  entry->setText(var->get());
  QObject::connect(var, &TextVar::changed, entry, [entry](const QString& value) {
    // While the user types, the value comes straight back here. Setting the same text again would
    // move the cursor to the end after each key.
    if (entry->text() != value) entry->setText(value);
  });
  QObject::connect(entry, &QLineEdit::textChanged, var, &TextVar::set);
}

namespace {
// Index -1 shows no choice, for an empty value as for one not in the list: with the entries A and
// B, the value C gives -1.
void show_value(QComboBox* combo, const QString& value) {
  const int index = value.isEmpty() ? -1 : combo->findText(value, Qt::MatchExactly);
  if (combo->currentIndex() == index) return;
  const QSignalBlocker blocker(combo);
  combo->setCurrentIndex(index);
}
}  // namespace

void bind(QComboBox* combo, TextVar* var) {
  show_value(combo, var->get());
  QObject::connect(var, &TextVar::changed, combo, [combo](const QString& value) { show_value(combo, value); });
  // activated is sent only for a choice by the user, so refilling the list cannot overwrite the
  // value.
  QObject::connect(combo, &QComboBox::activated, var, [combo, var](int) { var->set(combo->currentText()); });
}

void set_choices(QComboBox* combo, const TextVar* var, const QStringList& labels) {
  // Refilling an unchanged list would close the highlight of an open drop-down and lose a keyboard choice.
  bool same = combo->count() == labels.size();
  for (int i = 0; same && i < labels.size(); ++i) same = combo->itemText(i) == labels[i];
  if (!same) {
    // Filling an empty combo box selects its first entry. Nobody hears of that, and show_value
    // then restores the real choice.
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(labels);
  }
  show_value(combo, var->get());
}

void bind(QAction* action, SwitchVar* var) {
  action->setCheckable(true);
  action->setChecked(var->get());
  QObject::connect(var, &SwitchVar::changed, action, [action](bool value) {
    // Keeps the item's toggled signal quiet when the change comes from the switch.
    const QSignalBlocker blocker(action);
    action->setChecked(value);
  });
}

}  // namespace zd
