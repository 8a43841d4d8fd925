/*
 * Appends time-stamped lines to a hidden text widget and copies its content into a separate window
 * on request. The widget's document is the only storage: adding writes at its end, and both
 * reading the text and opening the window take the whole of it. An open window is a snapshot and
 * doesn't follow later lines. As all of this touches widgets, it has to run on the UI thread.
 */
#include "ui/activity_log.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>
#include <QVBoxLayout>

namespace zd {

namespace {

// The activity window is a plain widget with a window's frame; assistive technology would take it for a
// pane of the main window without being told.
QAccessibleInterface* activity_window_accessible(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // Returning nullptr leaves the object to Qt's other factories. The match is by object name, so
  // open_window sets that name before anything can ask for the interface.
  if (!widget || !widget->isWindow() || widget->objectName() != QStringLiteral("activity_window")) return nullptr;
  return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

ActivityLog::ActivityLog(QWidget* window) : QObject(window), window_(window) {
  // The static initialiser runs once per process, so a second log doesn't install the factory
  // again.
  static const bool accessible_factory = [] {
    QAccessible::installFactory(activity_window_accessible);
    return true;
  }();
  (void)accessible_factory;

  store_ = new QPlainTextEdit(window);
  store_->setObjectName(QStringLiteral("log_text"));
  store_->setReadOnly(true);
  // The newest lines only (the last block is the empty one after the final line break); no undo history.
  store_->setUndoRedoEnabled(false);
  store_->setMaximumBlockCount(MAX_LINES + 1);
  // An explicitly hidden child stays hidden when its parent is shown.
  store_->hide();
}

void ActivityLog::add(const QString& text) {
  // Both values go into one arg call, so a "%1" inside the text stays as it is.
  const QString line = QStringLiteral("[%1] %2\n").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), text);
  // A cursor of its own can insert although the widget is read-only, which blocks only user input.
  QTextCursor cursor(store_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  store_->verticalScrollBar()->setValue(store_->verticalScrollBar()->maximum());
}

QString ActivityLog::text() const { return store_->toPlainText(); }

void ActivityLog::open_window() {
  // Each call makes a new window, freed when it closes or, at the latest, with its parent.
  auto* window = new QWidget(window_, Qt::Window);
  window->setObjectName(QStringLiteral("activity_window"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Zephyrdrop · Aktivität"));
  window->setAccessibleName(window->windowTitle());
  window->setMinimumSize(560, 260);
  window->resize(720, 360);

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);

  auto* text = new QPlainTextEdit(window);
  text->setObjectName(QStringLiteral("activity_text"));
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setWordWrapMode(QTextOption::WordWrap);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QString content = store_->toPlainText();
  // Trimming serves only the emptiness test; the copy keeps its line breaks.
  text->setPlainText(content.trimmed().isEmpty() ? QStringLiteral("Noch keine Aktivität.") : content);
  text->setReadOnly(true);
  text->setAccessibleName(QStringLiteral("Aktivitätsprotokoll"));
  layout->addWidget(text, 1);

  auto* close = new QPushButton(QStringLiteral("&Schließen"), window);
  close->setObjectName(QStringLiteral("activity_close_button"));
  connect(close, &QPushButton::clicked, window, &QWidget::close);
  layout->addWidget(close, 0, Qt::AlignRight);

  window->show();
}

}  // namespace zd
