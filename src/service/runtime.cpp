#include "service/runtime.h"

#include <sodium.h>

#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/system_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

#include "service/handler.h"
#include "service/http_server.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"

namespace zd {

void Flag::set() {
  {
    std::lock_guard lock(mutex_);
    value_ = true;
  }
  cv_.notify_all();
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

namespace {

// Names the calling thread so that debuggers and `top -H` show which service loop it is.
void name_this_thread(const char* name) {
#ifdef _WIN32
  // Looked up at run time: older Windows lacks it, and mingw's headers do not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  wchar_t wide[32] = {};
  for (int i = 0; name[i] && i < 31; ++i) wide[i] = static_cast<wchar_t>(name[i]);
  set_description(GetCurrentThread(), wide);
#else
  pthread_setname_np(pthread_self(), name);  // at most 15 characters, which all three names respect
#endif
}

}  // namespace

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
  if (sodium_init() < 0) throw std::runtime_error("Zufallsquelle nicht verfügbar.");
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(events), std::move(clock), options));
}

Runtime::Runtime(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                 std::shared_ptr<Clock> clock, RuntimeOptions options)
    : config(std::move(config)), events(std::move(events)), clock(std::move(clock)), options(std::move(options)) {
  bool enabled;
  {
    std::lock_guard lock(this->config->lock);
    enabled = this->config->enabled;
  }
  if (enabled) enabled_event.set();
  generate_pair_code();
}

Runtime::~Runtime() = default;

std::string Runtime::generate_pair_code() {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  std::string code(text);
  {
    std::lock_guard lock(pair_code_lock);
    pair_code = code;
    pair_code_expires = clock->wall() + PAIR_CODE_LIFETIME;
    wrong_pair_attempts = 0;  // a fresh code gets a fresh allowance of guesses
  }
  events->post(ev::PairCode{code});
  return code;
}

std::pair<std::string, double> Runtime::pair_code_state() const {
  std::lock_guard lock(pair_code_lock);
  return {pair_code, pair_code_expires};
}

bool Runtime::pairing_available() const {
  std::lock_guard lock(pair_code_lock);
  return clock->wall() < pair_code_expires;
}

void Runtime::start() {
  raise_descriptor_limit();
  stop_event.clear();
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
  const Loop loops[] = {{"Discovery", &Runtime::_discovery_loop},
                        {"PeerHttpProbe", &Runtime::_peer_probe_loop},
                        {"HttpServer", &Runtime::_http_loop}};
  for (const Loop& loop : loops) {
    auto done = std::make_shared<Flag>();
    thread_done_.push_back(done);
    // Detached on purpose: stop() waits only briefly, and an abandoned loop keeps the runtime alive itself.
    std::thread thread([self = shared_from_this(), loop, done] {
      name_this_thread(loop.name);
      try {
        (self.get()->*loop.body)();
      } catch (...) {
        // A loop that fails ends only its own thread; the others and the UI go on.
      }
      done->set();
    });
    thread.detach();
    threads_.push_back(std::move(thread));
  }
}

void Runtime::stop() {
  stop_event.set();
  // Wakes connection threads and loops that wait for receiving to resume.
  enabled_event.set();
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
  {
    std::lock_guard lock(config->lock);
    const bool previous = config->enabled;
    config->enabled = enabled;
    try {
      config->save();
    } catch (...) {
      // Keep the store as it is on disk, so that a later save does not flip the switch behind the user's back.
      config->enabled = previous;
      throw;
    }
  }
  if (enabled)
    enabled_event.set();
  else
    enabled_event.clear();
  events->post(ev::ServiceState{enabled});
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

void Runtime::_http_loop() {
  HttpServerOptions server_options;
  server_options.bind_address = options.bind_address;
  server_options.port = options.http_port;
  server_options.idle_timeout = options.connection_idle_timeout;
  server_options.head_timeout = options.request_head_timeout;
  server_options.min_body_rate = options.min_body_rate;
  server_options.max_connections = options.max_connections;
  server_options.max_per_source = options.max_connections_per_source;
  server_options.loopback_connections = options.loopback_connections;
  while (!stop_event.is_set()) {
    try {
      auto server = HttpServer::open(
          server_options, [self = shared_from_this()](Exchange& exchange) { Handler(self, exchange).handle(); });
      publish_server(server);
      // stop() may have looked for a server just before it was published; it set stop_event first.
      if (!stop_event.is_set()) server->serve_forever();
      publish_server(nullptr);
      server->close();
    } catch (const boost::system::system_error& error) {
      publish_server(nullptr);
      events->post(ev::Log{"Port " + std::to_string(options.http_port) +
                           " nicht verfügbar: " + system_error_text(error.code())});
      stop_event.wait_for(3.0);
    } catch (const std::exception&) {
      // Not a port problem: retry after the same pause instead of spinning.
      publish_server(nullptr);
      stop_event.wait_for(3.0);
    }
  }
}

}  // namespace zd
