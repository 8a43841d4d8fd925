#pragma once
// Background work of the window. A worker thread is never joined: it owns copies of what it touches (the
// service through a shared pointer) and reaches the window only through the event channel or a callback.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace zd {

// What the user reads when a background task could not even start.
inline constexpr const char* NO_WORKER_TEXT = "Hintergrundaufgabe konnte nicht gestartet werden.";

// Runs `work` on a thread of its own. False when the system would not give a thread; nothing has run then.
template <typename Work>
bool run_worker(Work&& work) {
  try {
    std::thread(std::forward<Work>(work)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs `work` on a thread of its own and hands its result to `done` on the UI thread, unless `receiver` is gone
// by then: a window closed meanwhile gets no call into freed memory.
template <typename Work, typename Done>
bool run_worker(QObject* receiver, Work work, Done done) {
  // Made on the UI thread and only read there; the worker merely carries it.
  auto guard = std::make_shared<QPointer<QObject>>(receiver);
  return run_worker([guard, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(
        application,
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (*guard) done(std::move(result));
        },
        Qt::QueuedConnection);
  });
}

}  // namespace zd
