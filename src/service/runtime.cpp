#include "service/runtime.h"

#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/system_text.h"
#include "common/threads.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "service/control.h"
#include "service/handler.h"
#include "service/http_server.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"
#include "storage/random.h"

namespace zd {

void Flag::set() {
  {
    std::lock_guard lock(mutex_);
    value_ = true;
    if (waker_) waker_();
  }
  cv_.notify_all();
}
void Flag::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}
void Flag::clear() {
  std::lock_guard lock(mutex_);
  value_ = false;
}
bool Flag::is_set() const {
  std::lock_guard lock(mutex_);
  return value_;
}
bool Flag::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  if (seconds > 0) cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return value_; });
  return value_;
}

void raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto most = static_cast<rlim_t>(DESCRIPTOR_LIMIT);
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the old limit, which still works, only sooner full
#endif
}

std::shared_ptr<Runtime> Runtime::create(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                                         std::shared_ptr<Clock> clock, RuntimeOptions options) {
  ensure_sodium();
  return std::shared_ptr<Runtime>(
      new Runtime(std::move(config), std::move(events), std::move(clock), std::move(options)));
}

Runtime::Runtime(std::shared_ptr<ConfigStore> config_store, std::shared_ptr<EventChannel> event_channel,
                 std::shared_ptr<Clock> clock_source, RuntimeOptions runtime_options)
    : config(std::move(config_store)),
      events(std::move(event_channel)),
      clock(std::move(clock_source)),
      options(std::move(runtime_options)),
      registry_(*this->config, *this->clock),
      pair_codes_(*this->clock, *this->events, this->options.max_wrong_pair_attempts),
      trust_(this->config->path().parent_path()),
      client_(*this->config, *this->clock, this->options, registry_, trust_),
      control_(std::make_unique<ControlState>(this->config->path().parent_path())) {
  if (this->config->snapshot().enabled) enabled_event_.set();
  pair_codes_.renew();
  next_parts_sweep_ = this->clock->monotonic() + PART_SWEEP_INTERVAL;  // start() sweeps first
}

Runtime::~Runtime() = default;

bool Runtime::enabled() const { return enabled_event_.is_set(); }
bool Runtime::stopping() const { return stop_event_.is_set(); }

void Runtime::start() {
  raise_descriptor_limit();
  stop_event_.clear();
  // Files of uploads that a quit, kill or crash interrupted; the folder is not created for this.
  try {
    remove_partial_uploads(receive_dir_path());
    sweep_parts(receive_dir_path(), clock->wall());  // kept parts of cut uploads live a day
  } catch (const std::exception&) {
    // No home folder known: there is nothing to clean, and receiving reports that itself.
  }
  struct Loop {
    const char* name;
    void (Runtime::*body)();
  };
  const Loop loops[] = {{"Discovery", &Runtime::discovery_loop},
                        {"PeerHttpProbe", &Runtime::peer_probe_loop},
                        {"HttpServer", &Runtime::http_loop}};
  for (const Loop& loop : loops) {
    auto done = std::make_shared<Flag>();
    thread_done_.push_back(done);
    // Detached on purpose: stop() waits only briefly, and an abandoned loop keeps the runtime alive itself.
    const bool started = start_detached_thread(loop.name, [self = shared_from_this(), loop, done] {
      try {
        (self.get()->*loop.body)();
      } catch (...) {
        // A loop that fails ends only its own thread; the others and the UI go on.
      }
      done->set();
    });
    // Likewise a loop that gets no thread; stop() has nothing to wait for then.
    if (!started) done->set();
  }
}

void Runtime::stop() {
  stop_event_.set();
  // Wakes connection threads and loops that wait for receiving to resume.
  enabled_event_.set();
  if (auto server = current_server()) {
    server->shutdown();
    server->close();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(650);
  for (const auto& done : thread_done_) {
    if (done->is_set()) continue;
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    done->wait_for(left);
  }
  // History entries of the last uploads may still wait for their save; the process ends soon after this.
  config->flush();
}

void Runtime::set_enabled(bool enabled) {
  config->update([enabled](Settings& settings) { settings.enabled = enabled; });
  if (enabled)
    enabled_event_.set();
  else
    enabled_event_.clear();
  events->post(ev::ServiceState{enabled});
}

void Runtime::sweep_kept_parts_when_due() {
  const double now = clock->monotonic();
  if (now < next_parts_sweep_) return;
  next_parts_sweep_ = now + PART_SWEEP_INTERVAL;
  try {
    sweep_parts(receive_dir_path(), clock->wall());  // passes over the parts of running uploads
  } catch (const std::exception&) {
    // No home folder known: nothing kept to sweep. The next try follows after the interval.
  }
}

std::shared_ptr<HttpServer> Runtime::current_server() const {
  std::lock_guard lock(httpd_mutex_);
  return httpd_;
}

void Runtime::publish_server(std::shared_ptr<HttpServer> server) {
  std::lock_guard lock(httpd_mutex_);
  httpd_ = std::move(server);
}

std::uint16_t Runtime::http_port() const {
  auto server = current_server();
  return server ? server->port() : 0;
}

void Runtime::http_loop() {
  HttpServerOptions server_options;
  server_options.bind_address = options.bind_address;
  server_options.port = options.http_port;
  server_options.idle_timeout = options.connection_idle_timeout;
  server_options.head_timeout = options.request_head_timeout;
  server_options.min_body_rate = options.min_body_rate;
  server_options.max_connections = options.max_connections;
  server_options.max_per_source = options.max_connections_per_source;
  server_options.loopback_connections = options.loopback_connections;
  // A weak capture: the server's options must not keep the runtime alive.
  server_options.tls_context = [weak = weak_from_this()]() -> std::shared_ptr<tls::Context> {
    const auto self = weak.lock();
    return self ? self->trust().server_context() : nullptr;
  };
  while (!stop_event_.is_set()) {
    try {
      auto server = HttpServer::open(
          server_options, [self = shared_from_this()](Exchange& exchange) { Handler(self, exchange).handle(); });
      publish_server(server);
      // stop() may have looked for a server just before it was published; it set stop_event first.
      if (!stop_event_.is_set()) server->serve_forever();
      publish_server(nullptr);
      server->close();
    } catch (const boost::system::system_error& error) {
      publish_server(nullptr);
      events->post(ev::Log{"Port " + std::to_string(options.http_port) +
                           " nicht verfügbar: " + system_error_text(error.code())});
      stop_event_.wait_for(3.0);
    } catch (const std::exception&) {
      // Not a port problem: retry after the same pause instead of spinning.
      publish_server(nullptr);
      stop_event_.wait_for(3.0);
    }
  }
}

}  // namespace zd
