#pragma once
// Opening a file or folder with the desktop's program, off the UI thread: the opener may take as long as the
// program it starts, and only its end tells whether the desktop had a program at all.
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <string>

#include "common/system_text.h"
#include "desktop/open_path.h"
#include "ui/qt_text.h"
#include "ui/worker.h"

namespace zd {

// Opens `path`; a failure's German text reaches `failed` on the UI thread, unless `receiver` is gone by then.
inline void open_later(QObject* receiver, const std::string& path, const std::function<void(const QString&)>& failed) {
  // Not on the window's worker: the opener waits for as long as the opened program runs, and the quit must not
  // wait for that. It touches no window or service state, and its answer is dropped once the receiver is gone.
  const bool started = run_detached(
      receiver,
      [path] {
        try {
          open_path_and_wait(path);
          return std::string();
        } catch (const std::exception& error) {
          return failure_text(error);
        }
      },
      [failed](const std::string& failure) {
        if (!failure.empty()) failed(qs(failure));
      });
  if (!started) failed(QString::fromUtf8(NO_WORKER_TEXT));
}

}  // namespace zd
