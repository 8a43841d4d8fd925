// Every path that takes more than one of the service's locks, at once from several threads. Under
// ThreadSanitizer (scripts/test-tsan) a lock taken against the order written down in runtime.h is reported as a
// lock-order inversion even when the threads never happen to deadlock; in every build the results must add up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/handler.h"
#include "service/service_node.h"
#include "support/fake_exchange.h"

namespace zd {
namespace {

using test::FakeExchange;
using test::Node;

constexpr int ROUNDS = 40;
const Peer PHONE{"phone-1", "Handy", "phone-token-0123456789", "phone", "android", "192.168.1.30", 9100};

std::string pair_body(const std::string& code, const std::string& device_id) {
  return json{{"protocol", 5},   {"deviceId", device_id}, {"name", "Gerät " + device_id},
              {"role", "phone"}, {"platform", "android"}, {"port", 9100},
              {"code", code}}
      .dump();
}

json announcement(const std::string& id) {
  return json{{"protocol", 5},   {"deviceId", id},        {"name", "Gerät " + id},
              {"role", "phone"}, {"platform", "android"}, {"port", 8765}};
}

TEST(LockOrder, ConcurrentServicePathsKeepOneOrder) {
  Node node{"desk-id", "Schreibtisch"};
  node.store->add_peer(PHONE);
  std::atomic<int> paired{0};
  std::atomic<int> ready{0};
  std::vector<std::function<void(int)>> paths = {
      // The pair-code book, then the store (the new peer), then the event channel (the new code).
      [&](int round) {
        const std::string id = "dev-" + std::to_string(round);
        if (node.post("/pair", pair_body(node.code(), id))->status() == 200) ++paired;
        if (round % 4 == 0) node.post("/pair", pair_body("000000", "nobody"));  // counts towards the lock
      },
      // The store (identity, peers), then the book (availability).
      [&](int) {
        FakeExchange exchange("GET", "/status", "", "192.168.1.40");
        Handler(node.rt, exchange).handle();
        EXPECT_EQ(exchange.status(), 200u);
      },
      // The store (own id, stored peer), then the registry.
      [&](int round) {
        node.rt->registry().accept_discovery(announcement("seen-" + std::to_string(round % 5)), "192.168.1.50");
        node.rt->registry().accept_discovery(announcement(PHONE.device_id), "192.168.1.51");
      },
      // The store's peers, then the registry; and the registry alone.
      [&](int round) {
        node.rt->registry().visible_devices();
        node.rt->registry().paired_devices();
        node.rt->registry().drop_seen("seen-" + std::to_string(round % 5));
      },
      // A stored setting, then the receiving flag and the event channel.
      [&](int round) {
        node.rt->set_enabled(true);
        node.store->update([round](Settings& settings) { settings.clipboard_auto = round % 2 == 0; });
        node.store->add_received_file("/tmp/datei-" + std::to_string(round), round, "Handy");
      },
      // An authenticated request moves the stored endpoint and posts its event.
      [&](int round) {
        const auto answer = node.post("/ping", json{{"message", "Ping"}}.dump(),
                                      {{"X-ZD-Device-ID", PHONE.device_id}, {"X-ZD-Token", PHONE.token}},
                                      "10.0.0." + std::to_string(1 + round % 3));
        EXPECT_EQ(answer->status(), 200u);
      },
      // A new code while others check theirs; a pairing and its removal, as unpairing in the window does.
      [&](int round) {
        if (round % 8 == 0) node.rt->pair_codes().renew();
        const Peer gone{"gone-" + std::to_string(round), "Weg", "gone-token", "phone", "android", "192.168.1.60", 8765};
        node.store->add_peer(gone);
        node.store->remove_peer(gone.device_id);
        node.rt->registry().drop_seen(gone.device_id);
      },
      [&](int) { node.drain(); },
      // The order allows the last group inside the store's lock (update() runs its change under it). Taking them
      // here gives ThreadSanitizer that edge, so a path that takes the store inside one of them is reported.
      [&](int round) {
        node.store->update([&](Settings& settings) {
          settings.device_name = "Schreibtisch " + std::to_string(round % 2);
          node.rt->registry().drop_seen("seen-" + std::to_string(round % 5));
          node.events->post(ev::Log{"Einstellung gespeichert"});
        });
      },
  };
  // Each path once on its own first: ThreadSanitizer then knows every edge of the lock graph before the threads
  // could meet in a real deadlock (which would end the test only by its time-out, without a report).
  for (auto& path : paths) path(ROUNDS);
  std::vector<std::thread> threads;
  for (auto& path : paths) {
    threads.emplace_back([&, path] {
      ++ready;
      while (ready < static_cast<int>(paths.size())) std::this_thread::yield();
      for (int round = 0; round < ROUNDS; ++round) path(round);
    });
  }
  for (auto& thread : threads) thread.join();

  // Every accepted pairing is stored, and nothing else stayed behind.
  int stored_pairings = 0;
  for (const Peer& peer : node.store->peers_snapshot()) {
    if (peer.device_id.rfind("dev-", 0) == 0) ++stored_pairings;
    EXPECT_NE(peer.device_id.rfind("gone-", 0), 0u) << peer.device_id;
  }
  EXPECT_GT(paired.load(), 0);
  EXPECT_EQ(stored_pairings, paired.load());
  EXPECT_TRUE(node.store->peer(PHONE.device_id).has_value());
  // A device unpaired while the lists were merged does not come back into them.
  for (const SeenDevice& device : node.rt->registry().visible_devices())
    EXPECT_NE(device.device_id.rfind("gone-", 0), 0u) << device.device_id;
}

}  // namespace
}  // namespace zd
