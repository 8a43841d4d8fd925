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

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool value_ = false;
};

class HttpServer;
struct RuntimeTestAccess;  // tests drive the private service loops directly

struct RuntimeOptions {
  std::uint16_t http_port = HTTP_PORT;            // tests may move the listener
  std::uint16_t discovery_port = DISCOVERY_PORT;       // where discovery listens
  std::uint16_t discovery_send_port = DISCOVERY_PORT;  // where announcements go; tests listen there
  std::string bind_address = "0.0.0.0";
  double connection_idle_timeout = 60.0;          // a peer that sends nothing for this long is dropped
  double request_head_timeout = 10.0;             // the whole request head must arrive within this time
  double min_body_rate = 1024.0;                  // bytes per second on average, after a grace time
  std::size_t max_connections = 256;              // from other hosts, all together
  std::size_t max_connections_per_source = 16;    // from any one other host
  std::size_t loopback_connections = 16;          // this computer's own pool
  int max_wrong_pair_attempts = 10;
};

// Always held in a shared_ptr: threads that may outlive stop() keep it alive.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                                         std::shared_ptr<Clock> clock = system_clock(), RuntimeOptions options = {});
  ~Runtime();

  std::string generate_pair_code();
  void start();
  void stop();
  void set_enabled(bool enabled);

  // Registry and reachability.
  std::vector<SeenDevice> visible_devices();
  std::vector<SeenDevice> paired_devices();
  void drop_seen(const std::string& device_id);
  SeenDevice probe_status(const std::string& ip, int port = HTTP_PORT, double timeout = PREFLIGHT_TIMEOUT);
  SeenDevice preflight(const SeenDevice& device);
  std::optional<SeenDevice> _accept_discovery(const json& payload, const std::string& sender_ip);

  // Discovery.
  std::string _discovery_payload() const;

  // Client requests.
  Peer pair(const SeenDevice& device, const std::string& code);
  json _post_json(const SeenDevice& device, const std::string& path, const json& payload, double timeout);
  std::int64_t send_ping(const SeenDevice& device);
  bool send_clipboard(const SeenDevice& device, const std::string& text, bool manual);
  using Progress = std::function<void(std::int64_t sent, std::int64_t total)>;
  std::string send_file(const SeenDevice& device, const std::string& path, const Progress& progress);

  // Pair code as one consistent pair (code, expiry), read under the pair-code lock.
  std::pair<std::string, double> pair_code_state() const;
  bool pairing_available() const;

  // Shared state, read by the handler and the loops.
  const std::shared_ptr<ConfigStore> config;
  const std::shared_ptr<EventChannel> events;
  const std::shared_ptr<Clock> clock;
  const RuntimeOptions options;
  Flag stop_event;
  Flag enabled_event;
  mutable std::recursive_mutex seen_lock;
  std::vector<SeenDevice> seen;  // first-entry order; guarded by seen_lock
  mutable std::recursive_mutex pair_code_lock;
  std::string pair_code;
  double pair_code_expires = 0.0;
  int wrong_pair_attempts = 0;   // guarded by pair_code_lock

  // The listening port while the server serves (0 otherwise); useful when tests bind port 0.
  std::uint16_t http_port() const;

 private:
  friend struct RuntimeTestAccess;
  Runtime(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events, std::shared_ptr<Clock> clock,
          RuntimeOptions options);
  void _http_loop();
  void _discovery_loop();
  void _peer_probe_loop();

  std::shared_ptr<HttpServer> current_server() const;
  void publish_server(std::shared_ptr<HttpServer> server);

  // The running server, published by the HttpServer thread and read by stop(). A plain mutex: libstdc++'s
  // std::atomic<std::shared_ptr> releases its lock with relaxed ordering, which ThreadSanitizer reports.
  mutable std::mutex httpd_mutex_;
  std::shared_ptr<HttpServer> httpd_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Flag>> thread_done_;
};

// The HTTP port this device announces to others: HTTP_PORT, unless tests moved the listener to a fixed port.
inline std::uint16_t announced_port(const RuntimeOptions& options) {
  return options.http_port != 0 ? options.http_port : HTTP_PORT;
}
// Raises the soft limit of open file descriptors towards DESCRIPTOR_LIMIT, as far as the hard limit allows: the
// common soft limit of 1024 is close to what the server's connections, uploads and service sockets may need.
inline constexpr unsigned long DESCRIPTOR_LIMIT = 8192;
void raise_descriptor_limit();
// A port to connect to; fails with a message outside 1-65535 instead of wrapping around.
std::uint16_t checked_port(int port);
// A duration in whole milliseconds, halves going to the even neighbour (the ping's round trip).
std::int64_t round_half_even_ms(std::chrono::nanoseconds elapsed);

}  // namespace zd
