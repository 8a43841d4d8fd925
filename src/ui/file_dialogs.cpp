#include "ui/file_dialogs.h"

#include <QFileDialog>
#include <deque>

#include "ui/message_boxes.h"

namespace zd {

namespace {

struct PreparedChoice {
  std::vector<std::string> paths;
  std::function<void(const FileDialogs::Asked&)> seen;
};

std::deque<PreparedChoice>& prepared_choices() {
  static std::deque<PreparedChoice> choices;
  return choices;
}

}  // namespace

FileDialogs::FileDialogs(QWidget* window, MessageBoxes& boxes) : window_(window), boxes_(boxes) {}

void FileDialogs::answer_next(std::vector<std::string> paths, std::function<void(const Asked&)> seen) {
  prepared_choices().push_back({std::move(paths), std::move(seen)});
}

void FileDialogs::clear_answers() { prepared_choices().clear(); }

std::optional<std::vector<std::string>> FileDialogs::existing_files(const QString& title) {
  if (!prepared_choices().empty()) {
    PreparedChoice choice = std::move(prepared_choices().front());
    prepared_choices().pop_front();
    if (choice.seen) choice.seen({title});
    return std::move(choice.paths);
  }
  QFileDialog dialog(window_, title);
  dialog.setObjectName(QStringLiteral("file_dialog"));
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Like the message boxes: the main window waits, the tray keeps working.
  const std::optional<int> result = boxes_.run(dialog);
  if (!result) return std::nullopt;
  std::vector<std::string> chosen;
  if (*result == QDialog::Accepted)
    for (const QString& file : dialog.selectedFiles()) chosen.push_back(file.toStdString());
  return chosen;
}

}  // namespace zd
