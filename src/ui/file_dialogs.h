#pragma once
// The one place the window asks the user for files: the toolkit's own chooser (German through its
// translations), window-modal like the message boxes. Tests pre-answer it instead of typing into the chooser.
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace zd {

class MessageBoxes;

class FileDialogs {
 public:
  // `window` parents the chooser; `boxes` runs it, so that a quit meanwhile is noticed.
  FileDialogs(QWidget* window, MessageBoxes& boxes);

  // Existing files the user chose (empty when they cancelled), or nothing when a quit came meanwhile.
  std::optional<std::vector<std::string>> existing_files(const QString& title);

  // What a pre-answered chooser would have asked.
  struct Asked {
    QString title;
  };
  // The next chooser anywhere in the process is not shown but answered with `paths` (empty: cancelled);
  // `seen` learns what it asked.
  static void answer_next(std::vector<std::string> paths, std::function<void(const Asked&)> seen = {});
  static void clear_answers();

 private:
  QWidget* window_;
  MessageBoxes& boxes_;
};

}  // namespace zd
