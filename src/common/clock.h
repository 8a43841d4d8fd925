#pragma once
// Time comes through this interface so that tests can move it by hand.
#include <atomic>
#include <memory>

namespace zd {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with fraction.
  virtual double wall() const = 0;
  // Seconds of a monotonic clock, with fraction; only differences mean anything.
  virtual double monotonic() const = 0;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
 public:
  ManualClock(double wall = 1'700'000'000.0, double monotonic = 1000.0) : wall_(wall), mono_(monotonic) {}
  double wall() const override { return wall_; }
  double monotonic() const override { return mono_; }
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    mono_.store(mono_.load() + seconds);
  }
  void set_wall(double w) { wall_.store(w); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
};

}  // namespace zd
