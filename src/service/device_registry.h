#pragma once
// The devices heard in this run, merged with the stored peers into the lists that the window shows.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/records.h"
#include "storage/config_store.h"

namespace zd {

struct RuntimeTestAccess;

class DeviceRegistry {
 public:
  DeviceRegistry(ConfigStore& config, const Clock& clock);

  // Notes an announcement (a datagram or a /status answer) heard from `sender_ip`; nothing when it is not one
  // of ours or comes from this device itself.
  std::optional<SeenDevice> accept_discovery(const nlohmann::ordered_json& payload, const std::string& sender_ip);
  // Paired devices first, then by name; devices unheard for DEVICE_STALE_SECONDS leave unless paired.
  std::vector<SeenDevice> visible_devices();
  std::vector<SeenDevice> paired_devices();
  void drop_seen(const std::string& device_id);
  // What the device said to a request with `token`: that it no longer knows the pair (refused), or accepted it.
  void note_pairing_answer(const std::string& device_id, const std::string& token, bool refused);

 private:
  friend struct RuntimeTestAccess;
  ConfigStore& config_;
  const Clock& clock_;
  // Never held while another lock is taken: the store is read before it is locked.
  std::mutex mutex_;
  std::vector<SeenDevice> seen_;  // first-entry order
  std::uint64_t drops_ = 0;       // how many drop_seen calls there were, so that visible_devices sees one
  // Device id -> the token that it answered with "not paired".
  std::map<std::string, std::string> refused_;
};

// Whether an announced `protocol` is ours: 5 in any JSON number form.
bool is_number_five(const nlohmann::ordered_json* value);

}  // namespace zd
