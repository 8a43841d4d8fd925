#pragma once
// Background work of the window. It runs on the one worker the window owns; at quit that worker takes no more,
// drops what has not started and waits for what runs, so that no task outlives the window it reports to. A
// task owns copies of what it touches (the service through a shared pointer) and reaches the window only
// through the event channel or a callback.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zd {

// What the user reads when a background task could not even start.
inline constexpr const char* NO_WORKER_TEXT = "Hintergrundaufgabe konnte nicht gestartet werden.";

class BackgroundWorker {
 public:
  // Pings, checks and a send run side by side; beyond this many, work waits for a free thread.
  static constexpr int DEFAULT_THREADS = 16;

  explicit BackgroundWorker(int threads = DEFAULT_THREADS) { pool_.setMaxThreadCount(threads); }
  ~BackgroundWorker() { stop(); }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // False once stopping has begun, or when the system would not give a thread; nothing runs then.
  bool start(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    try {
      pool_.start(std::move(task));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Takes no more work, drops what has not started and waits for what runs. Whatever can block for long must
  // have been told to end before.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      pool_.clear();
    }
    pool_.waitForDone();
  }

  bool stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  QThreadPool pool_;
};

// Runs `work` on `worker`. False when it takes no work; nothing has run then.
template <typename Work>
bool run_worker(BackgroundWorker& worker, Work&& work) {
  return worker.start(std::forward<Work>(work));
}

// `work` with its result handed to `done` on the UI thread, unless `receiver` is gone by then: a window closed
// meanwhile gets no call into freed memory.
template <typename Work, typename Done>
auto delivering_to(QObject* receiver, Work work, Done done) {
  // Made on the UI thread and only read there; the worker merely carries it.
  auto guard = std::make_shared<QPointer<QObject>>(receiver);
  return [guard, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(
        application,
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (*guard) done(std::move(result));
        },
        Qt::QueuedConnection);
  };
}

// Runs `work` on `worker` and hands its result to `done` as delivering_to does.
template <typename Work, typename Done>
bool run_worker(BackgroundWorker& worker, QObject* receiver, Work work, Done done) {
  return run_worker(worker, delivering_to(receiver, std::move(work), std::move(done)));
}

// As run_worker, but on a thread of its own that nobody waits for: only for work that may last as long as
// another program runs and touches no window or service state. False when the system would not give a thread.
template <typename Work, typename Done>
bool run_detached(QObject* receiver, Work work, Done done) {
  try {
    std::thread(delivering_to(receiver, std::move(work), std::move(done))).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zd
