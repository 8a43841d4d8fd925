#pragma once
// The main window's size, position and maximised state between runs, in window.json beside config.json.
#include <QObject>
#include <optional>

#include "storage/window_state.h"

class QWidget;

namespace zd {

class ActivityLog;

class WindowMemory : public QObject {
  Q_OBJECT
 public:
  WindowMemory(QWidget* window, ActivityLog* log);

  // Puts the window where it was last, before it is first shown. A file that cannot be read or is not ours is
  // left alone (the log says why); a place on no current screen leaves the placing to the window system.
  void restore();
  // Keeps where the window is now, unless it was never placed in this run (a start in the tray) or nothing moved.
  // A failure is logged; the window goes on.
  void save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  ActivityLog* log_;
  bool placed_ = false;  // shown or restored in this run: its geometry is a real place
  std::optional<WindowState> saved_;
};

}  // namespace zd
