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
struct TransferObserver;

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

// The service as the window uses it: the device registry, the own pair code, the receiving switch and the
// requests to other devices. Cheap to copy; a worker takes its own copy.
class ServiceLink {
 public:
  ServiceLink(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock);

  std::vector<SeenDevice> visible_devices() const;
  std::vector<SeenDevice> paired_devices() const;
  void drop_seen(const std::string& device_id) const;
  double monotonic_now() const;

  std::string current_pair_code() const;
  std::string new_pair_code() const;
  void set_enabled(bool enabled) const;

  SeenDevice preflight(const SeenDevice& device) const;
  SeenDevice probe_status(const std::string& ip, int port, double timeout) const;
  Peer pair(const SeenDevice& device, const std::string& code) const;
  void send_clipboard(const SeenDevice& device, const std::string& text, bool manual) const;
  std::int64_t send_ping(const SeenDevice& device) const;
  // The files one after the other, ending at the first failure; the reachability check is the caller's.
  bool send_files(const SeenDevice& device, const std::vector<std::string>& paths,
                  const TransferObserver& observer) const;
  // The user gave up on sending `path` to the device: it may drop the bytes it kept of a cut attempt.
  void abandon_upload(const std::string& device_id, const std::string& path) const;

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zd
