#pragma once
// A stand-in for the service behind the window: the devices, the pair code and the requests are what the test
// sets, and the calls are counted. Window tests that are about the window, not about the service, run on it
// without the service's threads and sockets. Workers call it from their threads.
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/transfer_run.h"
#include "ui/service_access.h"

namespace zd::test {

class FakeService final : public ServiceLink {
 public:
  void start() override { ++starts_; }
  void stop() override { ++stops_; }
  int starts() const { return starts_; }
  int stops() const { return stops_; }

  // The registry: every device the window sees, the paired ones among them.
  void set_devices(std::vector<SeenDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  std::vector<SeenDevice> visible_devices() const override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  // The devices whose pair is encrypted.
  void set_encrypted(std::set<std::string> ids) {
    std::lock_guard lock(mutex_);
    encrypted_ = std::move(ids);
  }
  bool encrypted(const std::string& device_id) const override {
    std::lock_guard lock(mutex_);
    return encrypted_.count(device_id) > 0;
  }
  std::vector<SeenDevice> paired_devices() const override {
    std::lock_guard lock(mutex_);
    std::vector<SeenDevice> paired;
    for (const SeenDevice& device : devices_)
      if (device.paired) paired.push_back(device);
    return paired;
  }
  void drop_seen(const std::string& device_id) const override {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const SeenDevice& d) { return d.device_id == device_id && !d.paired; });
  }
  double monotonic_now() const override { return now_; }
  void set_monotonic_now(double seconds) { now_ = seconds; }

  std::string current_pair_code() const override {
    std::lock_guard lock(mutex_);
    return code_;
  }
  std::string new_pair_code() const override {
    std::lock_guard lock(mutex_);
    code_ = std::to_string(std::stoi(code_) + 1);
    return code_;
  }
  void set_enabled(bool enabled) const override {
    std::lock_guard lock(mutex_);
    enabled_calls_.push_back(enabled);
  }
  std::vector<bool> enabled_calls() const {
    std::lock_guard lock(mutex_);
    return enabled_calls_;
  }

  // Every request to another device fails as an unreachable one would: these tests send nothing. Only the
  // preflight can be told to pass (a device that answers, as the send button's hint asks it).
  void answer_preflight(bool answer) { answers_preflight_ = answer; }
  SeenDevice preflight(const SeenDevice& device) const override {
    if (!answers_preflight_) throw unreachable();
    return device;
  }
  SeenDevice probe_status(const std::string&, int, double) const override { throw unreachable(); }
  Peer pair(const SeenDevice&, const std::string&) const override { throw unreachable(); }
  void send_clipboard(const SeenDevice&, const std::string&, bool) const override { throw unreachable(); }
  std::int64_t send_ping(const SeenDevice&) const override { throw unreachable(); }
  void send_files(const SeenDevice&, TransferJob&) const override { throw unreachable(); }
  void abandon_upload(const std::string& device_id, const std::string& path) const override {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(device_id + " " + path);
  }
  std::vector<std::string> abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  void notify_unpaired(const Peer& peer) const override {
    std::lock_guard lock(mutex_);
    notified_.push_back(peer.device_id);
  }
  std::vector<std::string> notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }

 private:
  static std::runtime_error unreachable() { return std::runtime_error("Gerät nicht erreichbar (Testdienst)."); }

  std::atomic<int> starts_ = 0;
  std::atomic<int> stops_ = 0;
  std::atomic<bool> answers_preflight_ = false;
  mutable std::mutex mutex_;
  std::atomic<double> now_{1000.0};
  mutable std::vector<SeenDevice> devices_;
  std::set<std::string> encrypted_;
  mutable std::string code_ = "482913";
  mutable std::vector<bool> enabled_calls_;
  mutable std::vector<std::string> abandoned_;
  mutable std::vector<std::string> notified_;
};

}  // namespace zd::test
