/*
 * Gives the program its real time: wall time from the system clock and intervals from the steady
 * clock, both as fractional seconds, through one shared object without state.
 */
#include "common/clock.h"

#include <chrono>

namespace zd {
namespace {
class SystemClock final : public Clock {
 public:
  double wall() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Built on the first call; C++ makes this initialisation thread-safe, so concurrent first
  // callers get the same object.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace zd
