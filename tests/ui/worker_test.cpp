// Background work of the window: the result comes back on the UI thread, and not at all once its receiver is gone;
// at quit the window's worker drops what has not started and waits for what runs.
#include "ui/worker.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <QtTest/QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/activity_log.h"
#include "ui/app.h"
#include "ui_fixture.h"

namespace zd {
namespace {

// What happened, in the order it happened, from any thread.
class Steps {
 public:
  void add(const std::string& step) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST(RunWorker, TheResultReachesTheReceiverOnTheUiThread) {
  test::ensure_qapplication();
  BackgroundWorker worker;
  QObject receiver;
  std::thread::id worked_on;
  QThread* called_on = nullptr;
  int result = 0;
  ASSERT_TRUE(run_worker(
      worker, &receiver,
      [&worked_on] {
        worked_on = std::this_thread::get_id();
        return 42;
      },
      [&](int value) {
        result = value;
        called_on = QThread::currentThread();
      }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return result != 0; }, 5000));
  EXPECT_EQ(result, 42);
  EXPECT_NE(worked_on, std::this_thread::get_id());
  EXPECT_EQ(called_on, QThread::currentThread());
}

TEST(RunWorker, ACallbackWhoseReceiverIsGoneIsDropped) {
  test::ensure_qapplication();
  BackgroundWorker worker;
  auto receiver = std::make_unique<QObject>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  bool called = false;
  ASSERT_TRUE(run_worker(
      worker, receiver.get(),
      [release] {
        while (!*release) std::this_thread::yield();
        return 1;
      },
      [&called](int) { called = true; }));
  receiver.reset();
  *release = true;
  worker.stop();
  QCoreApplication::processEvents();  // the queued call has had its turn
  EXPECT_FALSE(called);
}

TEST(RunWorker, StoppingWaitsForTheRunningTaskDropsTheQueuedOneAndTakesNoMore) {
  test::ensure_qapplication();
  BackgroundWorker worker(1);
  Steps steps;
  ASSERT_TRUE(run_worker(worker, [&] {
    steps.add("first started");
    while (!worker.stopping()) std::this_thread::yield();
    steps.add("first ended");
  }));
  ASSERT_TRUE(run_worker(worker, [&] { steps.add("queued ran"); }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !steps.all().empty(); }, 5000));
  worker.stop();
  steps.add("stopped");
  EXPECT_FALSE(run_worker(worker, [&] { steps.add("late ran"); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(steps.all(), (std::vector<std::string>{"first started", "first ended", "stopped"}));
}

class WindowWorker : public test::AppFixture {};

TEST_F(WindowWorker, TheWindowWaitsForItsRunningTaskAndItsResultCallsNothingOnTheFreedWindow) {
  make_app_on_fake();
  BackgroundWorker& worker = app->worker();
  Steps steps;
  ASSERT_TRUE(run_worker(
      worker, app.data(),
      [&] {
        steps.add("task started");
        // Runs on into the window's destruction.
        while (!worker.stopping()) std::this_thread::yield();
        steps.add("task ended");
        return QStringLiteral("spät");
      },
      // On a freed window this would be a use after free.
      [this, &steps](const QString& text) {
        steps.add("result delivered");
        app->log().add(text);
      }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !steps.all().empty(); }, 5000));
  delete app.data();
  steps.add("window gone");
  QCoreApplication::processEvents();
  EXPECT_EQ(steps.all(), (std::vector<std::string>{"task started", "task ended", "window gone"}));
}

}  // namespace
}  // namespace zd
