// A real drag from another process onto the window: zd_drag_source starts a drag of two files, xdotool
// carries the pointer onto the file table and lets go. Needs an X server (the test runs under Xvfb) and
// xdotool; without them it skips.
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>

#include "common/constants.h"
#include "storage/config_store.h"
#include "ui/tables.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

using RealDrag = AppFixture;

TEST_F(RealDrag, FilesFromAnotherProgramJoinTheSendList) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() != QStringLiteral("xcb"))
    GTEST_SKIP() << "no X display";
  const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
  if (xdotool.isEmpty()) GTEST_SKIP() << "xdotool is missing";

  TempDir files;
  write_file(files.path() / "eins.txt", "1");
  write_file(files.path() / "zwei.txt", "22");
  App* window = make_app();
  // A stored peer with an address: the workspace with the file table is shown.
  window->services().store->add_peer(
      Peer{"5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8", "Laptop", "t", "desktop", "linux", "127.0.0.1", 18765});
  window->target().refresh_devices_on_demand();
  window->move(200, 60);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(child<Table>(window, "file_table")->isVisible());

  QProcess source;
  source.start(QString::fromUtf8(ZD_DRAG_SOURCE_PATH), {QString::fromStdString((files.path() / "eins.txt").string()),
                                                        QString::fromStdString((files.path() / "zwei.txt").string())});
  ASSERT_TRUE(source.waitForStarted(5000));
  QByteArray said;
  const auto source_said = [&](const char* text) {
    said += source.readAllStandardOutput();
    return said.contains(text);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return source_said("ready"); }, 10000));
  QTest::qWait(300);  // let the source's window be mapped

  const QPoint target = child<Table>(window, "file_table")
                            ->viewport()
                            ->mapToGlobal(child<Table>(window, "file_table")->viewport()->rect().center());
  const auto step = [](const QPoint& p) {
    return QStringList{"mousemove", QString::number(p.x()), QString::number(p.y()), "sleep", "0.15"};
  };
  QStringList args{"mousemove", "75", "75", "sleep", "0.3", "mousedown", "1", "sleep", "0.3"};
  for (const QPoint& p : {QPoint(90, 90), QPoint(160, 120), (QPoint(160, 120) + target) / 2, target,
                          target + QPoint(4, 4), target + QPoint(8, 6)})
    args << step(p);
  args << "sleep"
       << "0.3"
       << "mouseup"
       << "1";
  QProcess pointer;
  pointer.start(xdotool, args);
  ASSERT_TRUE(pointer.waitForStarted(5000));
  const bool joined = QTest::qWaitFor([&] { return window->send_panel().list().entries().size() == 2; }, 15000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pointer.state() == QProcess::NotRunning; }, 10000));
  // The source learns that the files were copied, never moved (a move would delete them).
  EXPECT_TRUE(QTest::qWaitFor([&] { return source_said("dropped"); }, 5000));
  EXPECT_TRUE(said.contains("dropped 1\n")) << said.toStdString();
  source.kill();
  source.waitForFinished(3000);
  ASSERT_TRUE(joined) << "the drop did not arrive; status line: " << window->status().get().toStdString();
  EXPECT_EQ(window->send_panel().list().entries()[0].path.filename(), "eins.txt");
  EXPECT_EQ(window->send_panel().list().entries()[1].path.filename(), "zwei.txt");
  EXPECT_EQ(window->status().get(), QStringLiteral("2 Datei(en) per Drag-and-drop hinzugefügt."));
  EXPECT_FALSE(window->send_panel().drop_active());
}

}  // namespace
}  // namespace zd::test
