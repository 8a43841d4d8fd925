/*
 * Carries the window's geometry from one run to the next. restore loads the stored state, fits it
 * to the current screens and must run before the first show; save writes the state back if it
 * differs from the last one loaded or written. Both rely on placed_, which restore or the first
 * show event sets.
 */
#include "ui/window_memory.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <exception>
#include <vector>

#include "common/system_text.h"
#include "ui/activity_log.h"
#include "ui/qt_text.h"

namespace zd {

namespace {

std::vector<ScreenRect> screen_areas() {
  std::vector<ScreenRect> areas;
  // The primary screen first: a window whose place is gone gets its size fitted to that one.
  QList<QScreen*> screens = QGuiApplication::screens();
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    screens.removeAll(primary);
    screens.prepend(primary);
  }
  for (const QScreen* screen : screens) {
    const QRect area = screen->availableGeometry();
    areas.push_back({area.x(), area.y(), area.width(), area.height()});
  }
  return areas;
}

}  // namespace

WindowMemory::WindowMemory(QWidget* window, ActivityLog* log) : QObject(window), window_(window), log_(log) {
  window_->installEventFilter(this);
}

void WindowMemory::restore() {
  try {
    saved_ = load_window_state(window_state_path());
  } catch (const std::exception& error) {
    log_->add(
        QStringLiteral("Fenstergröße und -position aus window.json nicht übernommen: %1").arg(qs(failure_text(error))));
    return;
  }
  if (!saved_) return;
  // The result holds either a full rectangle or only a size; in the second case the position stays
  // unset.
  const Placement placement =
      place_on_screens(saved_->normal, screen_areas(), window_->minimumWidth(), window_->minimumHeight());
  if (placement.at)
    window_->setGeometry(placement.at->x, placement.at->y, placement.at->width, placement.at->height);
  else
    window_->resize(placement.width, placement.height);
  // Set after the geometry, so that leaving the maximised state returns to the restored rectangle.
  if (saved_->maximized) window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
  placed_ = true;
}

void WindowMemory::save() {
  if (!placed_) return;
  // Maximised or minimised, the place to keep is the one the window returns to.
  const bool away = (window_->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) != 0;
  const QRect normal = away && window_->normalGeometry().isValid() ? window_->normalGeometry() : window_->geometry();
  // A window minimised from the maximised state carries both flags and is stored as maximised.
  const WindowState now{{normal.x(), normal.y(), normal.width(), normal.height()},
                        (window_->windowState() & Qt::WindowMaximized) != 0};
  // An empty saved_ equals no state, so the first save without a stored one writes. saved_ changes
  // only after a successful write, so a failed one is tried again at the next call.
  if (saved_ == now) return;
  try {
    save_window_state(window_state_path(), now);
    saved_ = now;
  } catch (const std::exception& error) {
    log_->add(
        QStringLiteral("Fenstergröße und -position konnten nicht gespeichert werden: %1").arg(qs(failure_text(error))));
  }
}

bool WindowMemory::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Show) placed_ = true;
  return QObject::eventFilter(watched, event);
}

}  // namespace zd
