#pragma once
// The network side of the program: service threads, HTTP server, registry, pairing and the client requests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/event_channel.h"
#include "common/records.h"
#include "service/desktop_trust.h"
#include "service/device_registry.h"
#include "service/pair_codes.h"
#include "service/peer_client.h"
#include "service/runtime_options.h"
#include "storage/config_store.h"

namespace zd {

using json = nlohmann::ordered_json;

// A flag with timed waits, shared by the service loops and the connection threads.
class Flag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or the time has passed; returns whether it is set.
  bool wait_for(double seconds) const;
  // Called by set(), with the flag's lock held, until replaced by an empty one: a loop that waits on something
  // else (a socket) learns of the flag at once. Clearing it waits for a call under way.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool value_ = false;
  std::function<void()> waker_;
};

class HttpServer;
class ControlState;
struct RuntimeTestAccess;  // tests drive the private service loops directly

// The service: its lifecycle, the three loops (Discovery, PeerHttpProbe, HttpServer) and the parts they share.
//
// Lock order. A thread holding one of these locks takes only locks further down the list:
//   1. PairCodeBook (held through a pairing, while the new peer is saved)
//   2. ConfigStore
//   3. DeviceRegistry, EventChannel, Flag, the clock, the running server, PeerClient's note of desktops that
//      check, ControlState's secret and nonce book, DesktopTrust's key, contexts and pairings under way, the
//      pinned keys (taken inside the PairCodeBook when a pairing pins one): each held only for its own data.
//   4. ControlState's job table, then one send run of the command line (the table asks a run whether it ended).
// So the registry reads the store before it locks its list, and /status reads the store before the book.
//
// Always held in a shared_ptr: threads that may outlive stop() keep it alive.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                                         std::shared_ptr<Clock> clock = system_clock(), RuntimeOptions options = {});
  ~Runtime();

  void start();
  void stop();
  // Receiving on or off: saved in the store first, then applied and announced as ev::ServiceState.
  void set_enabled(bool enabled);
  bool enabled() const;
  bool stopping() const;

  // The announcement that discovery sends.
  std::string discovery_payload() const;
  // The listening port while the server serves (0 otherwise); useful when tests bind port 0.
  std::uint16_t http_port() const;

  const std::shared_ptr<ConfigStore> config;
  const std::shared_ptr<EventChannel> events;
  const std::shared_ptr<Clock> clock;
  const RuntimeOptions options;

  DeviceRegistry& registry() { return registry_; }
  PairCodeBook& pair_codes() { return pair_codes_; }
  PeerClient& client() { return client_; }
  // The keys of encryption between desktops and the code-keyed pairings under way.
  DesktopTrust& trust() { return trust_; }
  // What the signed loopback routes keep between requests (control.h).
  ControlState& control() { return *control_; }
  // Random, new with every Runtime: a sender that remembers it can tell this receiver from another program that
  // answers at the same address later.
  const std::string& instance_id() const { return instance_id_; }

 private:
  friend struct RuntimeTestAccess;
  Runtime(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events, std::shared_ptr<Clock> clock,
          RuntimeOptions options);
  void http_loop();
  void discovery_loop();
  void peer_probe_loop();
  // Kept parts age out while the service runs too (a tray instance may run for weeks): the probe loop calls
  // this every round, and once PART_SWEEP_INTERVAL has passed it sweeps.
  void sweep_kept_parts_when_due();

  std::shared_ptr<HttpServer> current_server() const;
  void publish_server(std::shared_ptr<HttpServer> server);

  DeviceRegistry registry_;
  PairCodeBook pair_codes_;
  DesktopTrust trust_;
  PeerClient client_;
  const std::string instance_id_ = random_hex_id();
  Flag stop_event_;
  Flag enabled_event_;
  // The running server, published by the HttpServer thread and read by stop(). A plain mutex: libstdc++'s
  // std::atomic<std::shared_ptr> releases its lock with relaxed ordering, which ThreadSanitizer reports.
  mutable std::mutex httpd_mutex_;
  std::shared_ptr<HttpServer> httpd_;
  std::vector<std::shared_ptr<Flag>> thread_done_;
  std::unique_ptr<ControlState> control_;
  double next_parts_sweep_ = 0.0;  // monotonic; the PeerHttpProbe thread's alone once it runs
};

// Raises the soft limit of open file descriptors towards DESCRIPTOR_LIMIT, as far as the hard limit allows: the
// common soft limit of 1024 is close to what the server's connections, uploads and service sockets may need.
inline constexpr unsigned long DESCRIPTOR_LIMIT = 8192;
void raise_descriptor_limit();
// A port to connect to; fails with a message outside 1-65535 instead of wrapping around.
std::uint16_t checked_port(int port);
// A duration in whole milliseconds, halves going to the even neighbour (the ping's round trip).
std::int64_t round_half_even_ms(std::chrono::nanoseconds elapsed);
// The wall clock in whole milliseconds, as ping and clipboard requests and answers carry it.
std::int64_t wall_milliseconds(const Clock& clock);

}  // namespace zd
