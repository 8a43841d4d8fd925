// Background work of the window: the result comes back on the UI thread, and not at all once its receiver is gone.
#include "ui/worker.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <QtTest/QTest>
#include <atomic>
#include <memory>
#include <thread>

#include "ui_fixture.h"

namespace zd {
namespace {

TEST(RunWorker, TheResultReachesTheReceiverOnTheUiThread) {
  test::ensure_qapplication();
  QObject receiver;
  std::thread::id worked_on;
  QThread* called_on = nullptr;
  int result = 0;
  ASSERT_TRUE(run_worker(
      &receiver,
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
  auto receiver = std::make_unique<QObject>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  bool called = false;
  ASSERT_TRUE(run_worker(
      receiver.get(),
      [release, finished] {
        while (!*release) std::this_thread::yield();
        *finished = true;
        return 1;
      },
      [&called](int) { called = true; }));
  receiver.reset();
  *release = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));
  QTest::qWait(100);  // the queued call has had its turn
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zd
