#pragma once
// A second device in the test process: its own settings folder, event channel and Runtime on another loopback
// port, paired with the window's device by matching stored peers with one token.
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest/QTest>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "support/test_support.h"
#include "ui/app.h"

namespace zd::test {

inline constexpr std::uint16_t PEER_PORT = 18765;

struct UiPeer {
  // `own_name` is what the peer calls itself; the window stores it as `stored_name`.
  explicit UiPeer(std::string own_name = "Werkstatt-PC", std::string stored = "Laptop")
      : stored_name(std::move(stored)) {
    store = std::make_shared<ConfigStore>(dir.path(), system_clock());
    store->update([&](Settings& settings) {
      settings.device_id = "7d2c9a41-0b6e-4f3a-9c58-2e1d0f4b6a73";
      settings.device_name = std::move(own_name);
    });
    events = std::make_shared<EventChannel>();
    RuntimeOptions options;
    options.http_port = PEER_PORT;
    options.bind_address = "127.0.0.1";
    // Off the window's discovery port, so both can listen in the same namespace.
    options.discovery_port = 18766;
    options.discovery_send_port = 18767;
    rt = Runtime::create(store, events, system_clock(), options);
    rt->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rt->http_port() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UiPeer() { rt->stop(); }
  UiPeer(const UiPeer&) = delete;
  UiPeer& operator=(const UiPeer&) = delete;

  std::string id() const { return store->identity().device_id; }

  // Stores each side as the other's peer with one token.
  void pair_with(App& app, const std::string& token = "ui-test-token-0123456789") {
    std::string app_id, app_name;
    {
      app_id = app.services().store->identity().device_id;
      app_name = app.services().store->identity().device_name;
    }
    app_seen.device_id = app_id;
    app_seen.name = app_name;
    app_seen.role = "desktop";
    app_seen.platform = std::string(PLATFORM);
    app_seen.ip = "127.0.0.1";
    app_seen.port = HTTP_PORT;
    app.services().store->add_peer(
        {id(), stored_name, token, "desktop", std::string(PLATFORM), "127.0.0.1", PEER_PORT});
    store->add_peer({app_id, app_name, token, "desktop", std::string(PLATFORM), "127.0.0.1", HTTP_PORT});
  }

  // Every clipboard text that reached this device so far, in order of arrival.
  const std::vector<ev::ClipboardReceived>& clipboards() {
    drain();
    return clipboards_;
  }
  const std::vector<ev::PingReceived>& pings() {
    drain();
    return pings_;
  }

  TempDir dir;
  std::string stored_name;
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<Runtime> rt;
  SeenDevice app_seen;  // the window's device, as this peer addresses it

 private:
  void drain() {
    while (auto event = events->try_take()) {
      if (auto* clip = std::get_if<ev::ClipboardReceived>(&*event)) clipboards_.push_back(*clip);
      if (auto* ping = std::get_if<ev::PingReceived>(&*event)) pings_.push_back(*ping);
    }
  }
  std::vector<ev::ClipboardReceived> clipboards_;
  std::vector<ev::PingReceived> pings_;
};

// Waits until the window's runtime counts the peer as online (its status probe answered).
inline bool wait_online(App& app, const std::string& device_id, int timeout_ms = 15000) {
  return QTest::qWaitFor(
      [&] {
        const double now = app.services().runtime->clock->monotonic();
        for (const SeenDevice& device : app.services().runtime->registry().paired_devices())
          if (device.device_id == device_id && device.online(now)) return true;
        return false;
      },
      timeout_ms);
}

// Waits until `count` more clipboard polls have run.
inline bool wait_polls(App& app, int count = 2) {
  const std::uint64_t target = app.clipboard().poll_runs() + static_cast<std::uint64_t>(count);
  return QTest::qWaitFor([&] { return app.clipboard().poll_runs() >= target; }, 10000);
}

inline void set_clipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }
inline QString clipboard_text() { return QGuiApplication::clipboard()->text(); }

}  // namespace zd::test
