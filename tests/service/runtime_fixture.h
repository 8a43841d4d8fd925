#pragma once
// A Runtime on a real loopback listener with a store in a temporary folder and a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/control_secret.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "support/test_support.h"

namespace zd::test {

// Collects the events of one kind from a channel, keeping the order; other kinds are dropped.
class EventLog {
 public:
  explicit EventLog(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  void pump() {
    while (auto event = channel_->try_take()) all.push_back(std::move(*event));
  }
  template <typename T>
  std::vector<T> of() {
    pump();
    std::vector<T> out;
    for (const auto& event : all)
      if (auto* e = std::get_if<T>(&event)) out.push_back(*e);
    return out;
  }
  // Waits until at least `count` events of kind T have arrived.
  template <typename T>
  std::vector<T> wait(std::size_t count, double seconds = 5.0) {
    eventually([&] { return of<T>().size() >= count; }, seconds);
    return of<T>();
  }
  std::vector<Event> all;

 private:
  std::shared_ptr<EventChannel> channel_;
};

// Gives this test's own network namespace non-loopback addresses to send from: 10.77.0.1 to 10.77.0.{count},
// all on this host, so that connections between them carry other hosts' source addresses.
inline void add_lan_addresses(int count) {
  // Some kernels here lack the dummy driver; a veth pair serves the same purpose.
  if (std::system("ip link add zd0 type dummy 2>/dev/null") != 0) {
    ASSERT_EQ(std::system("ip link add zd0 type veth peer name zd1 && ip link set zd1 up"), 0);
  }
  for (int host = 1; host <= count; ++host)
    ASSERT_EQ(std::system(("ip addr add 10.77.0." + std::to_string(host) + "/24 dev zd0").c_str()), 0);
  ASSERT_EQ(std::system("ip link set zd0 up"), 0);
}
inline void add_lan_address() { add_lan_addresses(1); }

struct LiveRuntime {
  explicit LiveRuntime(bool enabled = true, RuntimeOptions options = test_options()) {
    store = std::make_shared<ConfigStore>(dir.path(), clock);
    store->update([&](Settings& settings) {
      settings.device_id = "3f2c1d4e-0000-4000-8000-00000000abcd";
      settings.device_name = "Büro-PC";
      settings.enabled = enabled;
    });
    runtime = Runtime::create(store, events, clock, options);
  }
  ~LiveRuntime() {
    if (started) runtime->stop();
  }
  static RuntimeOptions test_options() {
    RuntimeOptions options;
    options.http_port = 0;  // a free port; the real one comes from http_port()
    return options;
  }
  // Starts the service threads and waits for the listener.
  std::uint16_t start() {
    runtime->start();
    started = true;
    EXPECT_TRUE(eventually([&] { return runtime->http_port() != 0; })) << "server did not come up";
    return runtime->http_port();
  }

  // This user's control secret, which the local routes ask for.
  std::string secret() const { return load_or_create_control_secret(dir.path()); }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<Runtime> runtime;
  EventLog log{events};
  bool started = false;
};

}  // namespace zd::test
