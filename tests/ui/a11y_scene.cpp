// zd_a11y_scene: the workspace on a stand-in service, for the screen-reader and keyboard checks of tests/ui/atspi.
// A paired device that was heard at a new address, a status text, a run at 25 % and one file in the send list.
// A line "next" on standard input moves everything on (the run done, a new status, the device silent and back
// home); the end of input quits. It prints "ready" once the window is up, and "moved" after each step.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QtTest/QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/clock.h"
#include "fake_service.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "ui/segmented_progress_bar.h"
#include "ui/send_panel.h"

namespace {

zd::SeenDevice laptop(double last_seen, bool moved) {
  zd::SeenDevice device;
  device.device_id = "0b6c2e44-9a1d-4f57-8e3b-5d0c7a9f1e22";
  device.name = "Laptop";
  device.role = "desktop";
  device.platform = "linux";
  device.ip = "10.0.0.4";
  device.paired = true;
  device.last_seen = last_seen;
  if (moved) device.unconfirmed = zd::SeenDevice::Sighting{"10.0.0.9", zd::HTTP_PORT, last_seen};
  return device;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  zd::AppServices services;
  services.events = std::make_shared<zd::EventChannel>();
  services.store = std::make_shared<zd::ConfigStore>();
  services.clock = std::make_shared<zd::ManualClock>();
  auto fake = std::make_shared<zd::test::FakeService>();
  fake->set_devices({laptop(999.0, true)});
  fake->answer_preflight(true);  // the send button stays usable while the window has the focus
  services.link = fake;
  const std::shared_ptr<zd::EventChannel> events = services.events;
  auto app = std::make_unique<zd::App>(std::move(services));
  app->show();
  if (!QTest::qWaitForWindowExposed(app.get())) return 1;

  // One file waits to be sent, so that the file table has a row to show.
  const std::filesystem::path file = std::filesystem::path(qgetenv("HOME").toStdString()) / "notizen.txt";
  std::ofstream(file) << "Notizen\n";
  app->send_panel().add_paths({file.string()});

  auto* bar = app->findChild<zd::SegmentedProgressBar*>(QStringLiteral("transfer_progress"));
  bar->set_segments({QStringLiteral("a"), QStringLiteral("b")});
  bar->set_progress(QStringLiteral("a"), 50.0);
  events->post(zd::ev::Current{"Sende notizen.txt …"});
  QTest::qWait(1000);  // a device refresh has shown the target
  std::cout << "ready" << std::endl;

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &qapp, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      input.setEnabled(false);
      QCoreApplication::exit(0);  // quit() would ask the window to close, which only hides it to the tray
      return;
    }
    if (line != "next") return;
    bar->complete_all();
    events->post(zd::ev::Current{"Fertig: 1 Datei gesendet"});
    fake->set_devices({laptop(10.0, false)});
    QTest::qWait(1000);
    std::cout << "moved" << std::endl;
  });
  const int code = QApplication::exec();
  app.reset();
  return code;
}
