#pragma once
// The window's only doors into the settings store and the service. Every read and write of a stored setting and
// every call the window makes of the service goes through these two classes, so that a change of either API
// is made here and nowhere else in the window.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "storage/config_store.h"

namespace zd {

class Clock;
class EventChannel;
class Runtime;
class TransferJob;

class UiSettings {
 public:
  explicit UiSettings(std::shared_ptr<ConfigStore> store) : store_(std::move(store)) {}

  bool service_enabled() const;
  bool clipboard_auto() const;
  bool autostart() const;
  // Each of these saves at once and throws when the file could not be written (the value holds in memory).
  void set_clipboard_auto(bool on);
  void set_autostart(bool on);
  // True once the question about the start at login was asked in this program generation.
  bool autostart_prompt_done() const;
  // Marks the question as asked (and the entry as present when it is); saves, throws on failure.
  void mark_autostart_prompted(bool entry_present);

  std::vector<ReceivedItem> received_files() const;
  void clear_received_files();  // saves, throws on failure (the list is empty in memory either way)
  std::optional<Peer> peer(const std::string& device_id) const;
  void remove_peer(const std::string& device_id);  // throws when the removal was not saved

 private:
  std::shared_ptr<ConfigStore> store_;
};

// The service as the window uses it: its start and stop, the device registry, the own pair code, the receiving
// switch and the requests to other devices. An interface, so that window tests can run on a fake instead of a
// whole service; workers share it (every call may come from any thread).
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;

  // The service's threads, started once the window stands and stopped when it goes.
  virtual void start() = 0;
  virtual void stop() = 0;

  virtual std::vector<SeenDevice> visible_devices() const = 0;
  virtual std::vector<SeenDevice> paired_devices() const = 0;
  // Whether the pair with this device speaks TLS (its key was pinned when it paired through the code).
  virtual bool encrypted(const std::string& device_id) const = 0;
  virtual void drop_seen(const std::string& device_id) const = 0;
  virtual double monotonic_now() const = 0;

  virtual std::string current_pair_code() const = 0;
  virtual std::string new_pair_code() const = 0;
  virtual void set_enabled(bool enabled) const = 0;

  virtual SeenDevice preflight(const SeenDevice& device) const = 0;
  virtual SeenDevice probe_status(const std::string& ip, int port, double timeout) const = 0;
  virtual Peer pair(const SeenDevice& device, const std::string& code) const = 0;
  virtual void send_clipboard(const SeenDevice& device, const std::string& text, bool manual) const = 0;
  virtual std::int64_t send_ping(const SeenDevice& device) const = 0;
  // The job's files one after the other, ending at the first failure or a cancel; the reachability check is the
  // caller's. The job has ended when it returns.
  virtual void send_files(const SeenDevice& device, TransferJob& job) const = 0;
  // The user gave up on sending `path` to the device: it may drop the bytes it kept of a cut attempt.
  virtual void abandon_upload(const std::string& device_id, const std::string& path) const = 0;
  // Tells a desktop whose pairing `peer` was just forgotten here, where it understands the notice; failures are the
  // caller's to ignore.
  virtual void notify_unpaired(const Peer& peer) const = 0;
};

// The real service: the Runtime of this process.
class RuntimeLink final : public ServiceLink {
 public:
  RuntimeLink(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock);

  void start() override;
  void stop() override;

  std::vector<SeenDevice> visible_devices() const override;
  std::vector<SeenDevice> paired_devices() const override;
  bool encrypted(const std::string& device_id) const override;
  void drop_seen(const std::string& device_id) const override;
  double monotonic_now() const override;

  std::string current_pair_code() const override;
  std::string new_pair_code() const override;
  void set_enabled(bool enabled) const override;

  SeenDevice preflight(const SeenDevice& device) const override;
  SeenDevice probe_status(const std::string& ip, int port, double timeout) const override;
  Peer pair(const SeenDevice& device, const std::string& code) const override;
  void send_clipboard(const SeenDevice& device, const std::string& text, bool manual) const override;
  std::int64_t send_ping(const SeenDevice& device) const override;
  void send_files(const SeenDevice& device, TransferJob& job) const override;
  void abandon_upload(const std::string& device_id, const std::string& path) const override;
  void notify_unpaired(const Peer& peer) const override;

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zd
