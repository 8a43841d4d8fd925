#include "service/runtime.h"

#include <stdexcept>

#include "service/http_server.h"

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
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return value_; });
  return value_;
}

std::shared_ptr<Runtime> Runtime::create(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                                         std::shared_ptr<Clock> clock, RuntimeOptions options) {
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(events), std::move(clock), options));
}
Runtime::Runtime(std::shared_ptr<ConfigStore> config, std::shared_ptr<EventChannel> events,
                 std::shared_ptr<Clock> clock, RuntimeOptions options)
    : config(std::move(config)), events(std::move(events)), clock(std::move(clock)), options(std::move(options)) {}
Runtime::~Runtime() = default;
std::string Runtime::generate_pair_code() { return {}; }
void Runtime::start() {}
void Runtime::stop() {}
void Runtime::set_enabled(bool) {}
std::pair<std::string, double> Runtime::pair_code_state() const {
  std::lock_guard lock(pair_code_lock);
  return {pair_code, pair_code_expires};
}
bool Runtime::pairing_available() const { return false; }
std::uint16_t Runtime::http_port() const { return 0; }
void Runtime::_http_loop() {}

}  // namespace zd
