#pragma once
// Every message box of the window goes through here, and every modal dialog runs through here (the file chooser
// too, see file_dialogs.h): titled with the program's name, window-modal (the main window waits, the tray does
// not), none once quitting has begun. Tests pre-answer boxes instead of clicking them.
#include <QMessageBox>
#include <QString>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace zd {

class MessageBoxes {
 public:
  // `window` is the default parent; `on_quit_ready` runs when a quit that waited for an open box may go on.
  MessageBoxes(QWidget* window, std::function<void()> on_quit_ready);

  // Shows a box over `parent` (or the window) and waits for the answer; NoButton while quitting.
  QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString& text, QWidget* parent = nullptr,
                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok);
  // Runs a modal dialog of the window; its result, or nothing when a quit came meanwhile (the caller stops).
  std::optional<int> run(QDialog& dialog);

  bool quitting() const { return quitting_; }
  // From here no box opens. True when a box or dialog still runs its loop: the quit waits for it.
  bool begin_quit();

  // What a pre-answered box would have shown.
  struct Shown {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
  };
  // The next box anywhere in the process is not shown but answered with `button`; `seen` learns what it said.
  static void answer_next(QMessageBox::StandardButton button, std::function<void(const Shown&)> seen = {});
  static void clear_answers();

 private:
  void closed_one();
  QWidget* window_;
  std::function<void()> on_quit_ready_;
  bool quitting_ = false;
  bool quit_pending_ = false;
  int open_ = 0;  // boxes and dialogs running their own loop right now
};

}  // namespace zd
