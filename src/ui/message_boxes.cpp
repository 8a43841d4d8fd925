/*
 * Runs the window's modal boxes and dialogs and holds back a quit until the last of them has
 * closed. show and run raise open_ around their nested loop, and closed_one lowers it again. When
 * begin_quit finds a loop still running, the callback waits for the closed_one that brings open_
 * to zero. Answers queued through answer_next are shared by the whole process and used up in
 * order, one per box.
 */
#include "ui/message_boxes.h"

#include <QDialog>
#include <QPointer>
#include <deque>

#include "common/constants.h"
#include "ui/qt_text.h"

namespace zd {

namespace {

struct PreparedAnswer {
  QMessageBox::StandardButton button;
  std::function<void(const MessageBoxes::Shown&)> seen;
};

std::deque<PreparedAnswer>& prepared_answers() {
  static std::deque<PreparedAnswer> answers;
  return answers;
}

}  // namespace

MessageBoxes::MessageBoxes(QWidget* window, std::function<void()> on_quit_ready)
    : window_(window), on_quit_ready_(std::move(on_quit_ready)) {}

void MessageBoxes::answer_next(QMessageBox::StandardButton button, std::function<void(const Shown&)> seen) {
  prepared_answers().push_back({button, std::move(seen)});
}

void MessageBoxes::clear_answers() { prepared_answers().clear(); }

QMessageBox::StandardButton MessageBoxes::show(QMessageBox::Icon icon, const QString& text, QWidget* parent,
                                               QMessageBox::StandardButtons buttons) {
  // Checked before the prepared answers, so a box refused while quitting uses none of them up.
  if (quitting_) return QMessageBox::NoButton;
  if (!prepared_answers().empty()) {
    PreparedAnswer answer = std::move(prepared_answers().front());
    prepared_answers().pop_front();
    if (answer.seen) answer.seen({icon, qs(APP_NAME), text});
    return answer.button;
  }
  // The box can be destroyed with its parent while its loop runs; the QPointer is then null and
  // the delete below does nothing.
  QPointer<QMessageBox> box = new QMessageBox(icon, qs(APP_NAME), text, buttons, parent ? parent : window_);
  box->setObjectName(QStringLiteral("message_box"));
  // Application-modal would also block the tray icon and its menu, which must keep working.
  box->setWindowModality(Qt::WindowModal);
  ++open_;
  const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
  delete box.data();
  closed_one();
  return answer;
}

std::optional<int> MessageBoxes::run(QDialog& dialog) {
  dialog.setWindowModality(Qt::WindowModal);
  ++open_;
  const int result = dialog.exec();
  // Copied before closed_one, which may run the quit callback; after that only local values are
  // read.
  const bool quit_came = quit_pending_;
  closed_one();
  if (quit_came) return std::nullopt;
  return result;
}

bool MessageBoxes::begin_quit() {
  quitting_ = true;
  if (open_ == 0) return false;
  quit_pending_ = true;
  return true;
}

void MessageBoxes::closed_one() {
  --open_;
  // A quit during the box waited until no nested loop runs on the window any more.
  if (quit_pending_ && open_ == 0 && on_quit_ready_) on_quit_ready_();
}

}  // namespace zd
