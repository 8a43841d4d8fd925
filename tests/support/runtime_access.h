#pragma once
// For tests: the service's private state, to drive a loop directly or to set up a case without the network.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/runtime.h"

namespace zd {

struct RuntimeTestAccess {
  static void discovery_loop(Runtime& runtime) { runtime.discovery_loop(); }
  static void peer_probe_loop(Runtime& runtime) { runtime.peer_probe_loop(); }
  static Flag& stop_flag(Runtime& runtime) { return runtime.stop_event_; }
  // Receiving on or off without a save or an event.
  static Flag& enabled_flag(Runtime& runtime) { return runtime.enabled_event_; }

  // The code as if drawn now (the expiry and the wrong attempts stay).
  static void set_pair_code(Runtime& runtime, const std::string& code) {
    PairCodeBook& book = runtime.pair_codes_;
    std::lock_guard lock(book.mutex_);
    book.code_ = code;
  }
  static void set_pair_code_state(Runtime& runtime, const std::string& code, double expires, int wrong_attempts) {
    PairCodeBook& book = runtime.pair_codes_;
    std::lock_guard lock(book.mutex_);
    book.code_ = code;
    book.expires_ = expires;
    book.wrong_attempts_ = wrong_attempts;
  }
  static void set_wrong_attempts(Runtime& runtime, int wrong_attempts) {
    PairCodeBook& book = runtime.pair_codes_;
    std::lock_guard lock(book.mutex_);
    book.wrong_attempts_ = wrong_attempts;
  }

  // The registry's own list in first-entry order, as it is (nothing merged or aged out).
  static std::vector<SeenDevice> seen(Runtime& runtime) {
    DeviceRegistry& registry = runtime.registry_;
    std::lock_guard lock(registry.mutex_);
    return registry.seen_;
  }
  static void edit_seen(Runtime& runtime, const std::function<void(std::vector<SeenDevice>&)>& edit) {
    DeviceRegistry& registry = runtime.registry_;
    std::lock_guard lock(registry.mutex_);
    edit(registry.seen_);
  }
};

}  // namespace zd
