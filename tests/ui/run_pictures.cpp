// zd_run_pictures OUTDIR: pictures of the window during a transfer run and after a failed one, for
// scripts/screenshots. The peer is zd_headless in a HOME of its own; it is frozen while a large file is on
// its way (the picture with the segments) and then killed, which fails the run (the second picture).
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QtTest/QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "support/peer/peer_process.h"
#include "support/test_support.h"
#include "ui/app.h"
#include "ui/segmented_progress_bar.h"
#include "ui/send_panel.h"

namespace fs = std::filesystem;

namespace {

const char* APP_ID = "0f3e5b7c-2d41-4a8e-9c6b-1a2b3c4d5e6f";
const char* PEER_ID = "5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8";
const char* TOKEN = "picture-token-not-a-secret";

void write_config(const fs::path& home, const std::string& id, const std::string& name, const std::string& peer_id,
                  const std::string& peer_name, int peer_port) {
  const fs::path folder = home / ".config" / "Zephyrdrop";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << R"({"protocol": 5, "device_id": ")" << id << R"(", "device_name": ")" << name
                                        << R"(", "enabled": true, "autostart": false,
 "clipboard_auto": false, "received_files": [], "peers": [{"device_id": ")"
                                        << peer_id << R"(", "name": ")" << peer_name << R"(", "token": ")" << TOKEN
                                        << R"(", "role": "desktop", "platform": "linux", "ip": "127.0.0.1", "port": )"
                                        << peer_port << "}]}\n";
}

void write_sized(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);  // sparse: reading it costs nothing
}

bool save(QWidget* window, const fs::path& file) {
  const bool ok = window->grab().save(QString::fromStdString(file.string()));
  std::cout << (ok ? "saved " : "could not save ") << file.string() << std::endl;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zd_run_pictures OUTDIR\n";
    return 64;
  }
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  zd::test::TempDir app_home, peer_home, files;
  setenv("HOME", app_home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  write_config(app_home.path(), APP_ID, "Werkbank", PEER_ID, "Laptop", 18765);
  write_config(peer_home.path(), PEER_ID, "Laptop", APP_ID, "Werkbank", 8765);

  zd::test::HeadlessPeer peer({"--port=18765", "--bind=127.0.0.1"},
                              {{"HOME", peer_home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
  if (!peer.wait_for_kind("ready", 15)) {
    std::cerr << "the peer did not come up\n";
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  auto app = std::make_unique<zd::App>();
  app->show();
  if (!QTest::qWaitForWindowExposed(app.get())) std::cerr << "the window was not exposed\n";
  if (!QTest::qWaitFor([&] { return !app->findChild<QWidget*>(QStringLiteral("workspace"))->isHidden(); }, 5000)) {
    std::cerr << "no workspace\n";
    return 1;
  }

  const std::vector<std::pair<std::string, std::uintmax_t>> plan = {{"Bericht.pdf", 3u << 20},
                                                                    {"Fotos-Juni.zip", 12u << 20},
                                                                    {"Urlaubsvideo.mp4", 768u << 20},
                                                                    {"Notizen.txt", 40u << 10},
                                                                    {"Präsentation.pptx", 9u << 20}};
  std::vector<std::string> paths;
  for (const auto& [name, size] : plan) {
    write_sized(files.path() / name, size);
    paths.push_back((files.path() / name).string());
  }
  app->send_panel().add_paths(paths);
  QTest::qWait(1000);  // one device refresh, so the badge and the send button show the target
  QTest::mouseClick(app->findChild<QPushButton*>(QStringLiteral("send_button")), Qt::LeftButton);

  // Freeze the peer a third of the way into the large file.
  const fs::path arriving = peer_home.path() / "Downloads" / "Zephyrdrop" / "Urlaubsvideo.mp4";
  const bool frozen = QTest::qWaitFor(
      [&] {
        std::error_code ec;
        return fs::file_size(arriving, ec) > (256u << 20) && !ec;
      },
      30000);
  if (frozen) ::kill(peer.pid(), SIGSTOP);
  QTest::qWait(1500);  // the pump draws what arrived; the sender waits on the frozen peer
  bool ok = frozen && save(app.get(), out / "transfer-running.png");

  ::kill(peer.pid(), SIGKILL);
  if (!QTest::qWaitFor([&] { return !app->send_panel().running(); }, 60000)) {
    std::cerr << "the run did not end\n";
    return 1;
  }
  QTest::qWait(300);
  ok = save(app.get(), out / "transfer-failed.png") && ok;
  app.reset();
  return ok ? 0 : 1;
}
