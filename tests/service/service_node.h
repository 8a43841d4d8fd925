#pragma once
// One device for tests: a settings store in a temporary folder, a manual clock, an event channel and a
// Runtime; requests can be routed to it without sockets, or its HTTP server can be started on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/event_channel.h"
#include "service/handler.h"
#include "service/runtime.h"
#include "support/runtime_access.h"
#include "storage/config_store.h"
#include "support/fake_exchange.h"
#include "support/test_support.h"

namespace zd::test {

struct Node {
  explicit Node(std::string id, std::string name, std::uint16_t http_port = HTTP_PORT,
                const std::string& bind_address = "127.0.0.1") {
    clock = std::make_shared<ManualClock>();
    store = std::make_shared<ConfigStore>(dir.path(), clock);
    store->update([&](Settings& settings) {
      settings.device_id = std::move(id);
      settings.device_name = std::move(name);
    });
    events = std::make_shared<EventChannel>();
    RuntimeOptions options;
    options.http_port = http_port;
    options.bind_address = bind_address;
    rt = Runtime::create(store, events, clock, options);
  }
  ~Node() {
    if (started) rt->stop();
  }

  // Starts the service threads and waits until the HTTP server listens.
  void start() {
    rt->start();
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rt->http_port() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(rt->http_port(), 0) << "server did not start";
  }

  std::string id() const { return store->identity().device_id; }
  std::string code() const { return rt->pair_codes().current().code; }
  void set_code(const std::string& code) { RuntimeTestAccess::set_pair_code(*rt, code); }

  // Routes one POST through the handler as if it came from `remote`.
  std::unique_ptr<FakeExchange> post(const std::string& target, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     const std::string& remote = "192.168.1.30") {
    auto exchange = std::make_unique<FakeExchange>("POST", target, body, remote);
    exchange->set("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers) exchange->set(name, value);
    Handler(rt, *exchange).handle();
    return exchange;
  }

  // Every event posted so far, oldest first; the channel is left empty.
  std::vector<Event> drain() {
    std::vector<Event> all;
    while (auto event = events->try_take()) all.push_back(std::move(*event));
    return all;
  }
  template <typename Kind>
  std::vector<Kind> drain_of() {
    std::vector<Kind> matching;
    for (auto& event : drain())
      if (auto* kind = std::get_if<Kind>(&event)) matching.push_back(*kind);
    return matching;
  }
  std::vector<std::string> logs() {
    std::vector<std::string> lines;
    for (auto& log : drain_of<ev::Log>()) lines.push_back(log.text);
    return lines;
  }

  // This node as another node's registry would know it before pairing.
  SeenDevice as_seen() const {
    SeenDevice device;
    device.device_id = id();
    device.name = store->identity().device_name;
    device.role = "desktop";
    device.platform = std::string(PLATFORM);
    device.ip = "127.0.0.1";
    device.port = rt->options.http_port;
    return device;
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<Runtime> rt;
  bool started = false;
};

// The text that a failing call throws, or "" when it does not throw.
template <typename Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

}  // namespace zd::test
