#pragma once
// For the window benchmarks: a fresh HOME, the real window (offscreen unless a platform is set) and a second
// Runtime on loopback port 18765 paired with it by matching records. Needs a running QApplication for open().
#include <stdlib.h>

#include <QByteArray>
#include <QtGlobal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"

namespace zd::bench {

inline std::filesystem::path make_temp(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Points HOME at a fresh folder; call before the QApplication is made.
inline std::filesystem::path use_fresh_home(const char* stem) {
  std::filesystem::path home = make_temp(stem);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return home;
}

struct WindowWithPeer {
  std::unique_ptr<App> app;
  std::shared_ptr<Runtime> peer;
  std::string own_id;  // the window's device id
  std::string peer_id = "5b1f9e2a-7c3d-4e8f-a1b2-c3d4e5f6a7b8";
  SeenDevice window_seen;             // the window as the peer sends to it
  std::filesystem::path peer_folder;  // the peer's settings

  // `discovery_port` 0 leaves the peer's discovery on its default port.
  static WindowWithPeer open(const char* peer_stem, const std::string& token, std::uint16_t discovery_port = 0) {
    WindowWithPeer made;
    made.app = std::make_unique<App>();
    made.app->show();
    made.own_id = made.app->services().store->identity().device_id;
    const std::string& peer_id = made.peer_id;
    made.peer_folder = make_temp(peer_stem);
    auto peer_store = std::make_shared<ConfigStore>(made.peer_folder, system_clock());
    peer_store->update([&](Settings& settings) {
      settings.device_id = peer_id;
      settings.device_name = "Laptop";
    });
    peer_store->add_peer(Peer{made.own_id, "Werkbank", token, "desktop", "linux", "127.0.0.1", 8765});
    made.app->services().store->add_peer(Peer{peer_id, "Laptop", token, "desktop", "linux", "127.0.0.1", 18765});
    RuntimeOptions options;
    options.http_port = 18765;
    if (discovery_port != 0) options.discovery_port = discovery_port;
    options.bind_address = "127.0.0.1";
    made.peer = Runtime::create(peer_store, std::make_shared<EventChannel>(), system_clock(), options);
    made.peer->start();
    made.window_seen.device_id = made.own_id;
    made.window_seen.name = "Werkbank";
    made.window_seen.ip = "127.0.0.1";
    made.window_seen.port = 8765;
    return made;
  }
};

}  // namespace zd::bench
