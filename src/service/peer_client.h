#pragma once
// The requests this device makes to others: status probes, pairing, ping, clipboard and files.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/constants.h"
#include "common/records.h"
#include "service/device_registry.h"
#include "service/runtime_options.h"
#include "service/transfer_job.h"
#include "storage/config_store.h"

namespace zd {

class DesktopTrust;

// The notice that a desktop gets when the other side of a pairing forgets it (POST, signed with the pair's token like
// every paired request); a desktop that understands it says so in its /status answer.
inline constexpr std::string_view UNPAIR_PATH = "/unpair";
inline constexpr const char* UNPAIR_NOTICE_KEY = "unpairNotice";
inline constexpr std::string_view NOT_PAIRED_TEXT = "Gerät ist nicht gekoppelt.";

class PeerClient {
 public:
  PeerClient(ConfigStore& config, const Clock& clock, const RuntimeOptions& options, DeviceRegistry& registry,
             DesktopTrust& trust);

  // GET /status at an address; the answer is noted in the registry like an announcement.
  SeenDevice probe_status(const std::string& ip, int port = HTTP_PORT, double timeout = PREFLIGHT_TIMEOUT);
  // Checks that a device answers where it is stored (or, unpaired, where it was heard) and is still itself.
  SeenDevice preflight(const SeenDevice& device);

  Peer pair(const SeenDevice& device, const std::string& code);
  // A JSON request with this device's token to a paired device; its answer, or its failure as an exception.
  nlohmann::ordered_json post_json(const SeenDevice& device, const std::string& path,
                                   const nlohmann::ordered_json& payload, double timeout);
  std::int64_t send_ping(const SeenDevice& device);
  bool send_clipboard(const SeenDevice& device, const std::string& text, bool manual);
  // send_file below with `cancel`, which cuts the upload's connection the moment it fires; the send then fails,
  // and a desktop keeps what arrived as it does for any cut connection.
  std::string send_file(const SeenDevice& device, const std::string& path,
                        const std::function<void(std::int64_t sent, std::int64_t total)>& progress,
                        CancelSignal* cancel);
  using Progress = std::function<void(std::int64_t sent, std::int64_t total)>;
  std::string send_file(const SeenDevice& device, const std::string& path, const Progress& progress);
  // Tells a desktop that this side forgot the pairing `peer` (already removed here), if its /status says that it
  // understands the notice; other devices are never asked. True when it confirmed.
  bool notify_unpaired(const Peer& peer);
  // Notes in the registry whether a paired device still knows the pair, from its answer to a request with `token`.
  void note_pairing_answer(const std::string& device_id, const std::string& token, unsigned status,
                           const nlohmann::ordered_json& answer);

 private:
  // A desktop whose last verified upload it confirmed: where, when (monotonic seconds) and which instance.
  struct CheckingReceiver {
    std::string ip;
    int port = 0;
    double confirmed_at = 0;
    std::string instance;
  };
  // The receiver instance to which a small file may go verified at that address without asking first; nothing
  // when it must ask.
  std::optional<std::string> checking_instance(const std::string& device_id, const std::string& ip, int port) const;
  // `instance` as the confirmation named it; a confirmation without a well-formed one is not remembered.
  // The code-keyed pairing with a desktop (peer_client_pake.cpp): the peer as the answer gives it, its key
  // pinned; nothing when the device does not offer it (an older desktop), so that the plain pairing follows.
  std::optional<Peer> pake_pair(const SeenDevice& device, const std::string& code);
  // Stores a new pair and tells the registry, for either kind of pairing.
  void store_pair(const Peer& peer);
  // Whether `device_id` is a stored pair whose key is pinned: such a pair is never paired again in clear.
  bool holds_pin(const std::string& device_id);
  void note_checked(const std::string& device_id, const std::string& ip, int port, bool checked,
                    const std::string& instance);

  ConfigStore& config_;
  const Clock& clock_;
  const RuntimeOptions& options_;
  DeviceRegistry& registry_;
  DesktopTrust& trust_;
  mutable std::mutex checking_mutex_;
  std::map<std::string, CheckingReceiver> checking_receivers_;
};

// Where a request that carries a paired device's token goes: its stored address only, never where the device was
// merely heard; the heard port stands in for a stored port of 0.
struct Endpoint {
  std::string ip;
  int port = HTTP_PORT;
};
Endpoint stored_endpoint(const Peer& peer, const SeenDevice& device);
// Where a pairing with the device goes: where it was heard last, so for a paired device that moved its sighting
// (SeenDevice::moved_to). The user types the code read off that device, so a pairing there proves it, and the
// stored address may be gone.
Endpoint pairing_endpoint(const SeenDevice& device);

// `port` of a received pairing object: `fallback` when absent or 0, the default port outside 1-65535, a failure
// when it is not a whole number.
int port_field(const nlohmann::ordered_json& object, int fallback);

// The JSON of a device's answer; fails with "Die Antwort des Geräts ist kein gültiges JSON (Zeile 1, Zeichen 2)."
nlohmann::ordered_json parse_device_answer(std::string_view body);

// The failure that a device's answer reports: nothing when it says ok, else its `error`, else "Ungültige
// Geräteantwort." for a 200 that is no JSON object, else the HTTP status.
std::optional<std::string> answer_failure(unsigned status, const nlohmann::ordered_json& answer);

}  // namespace zd
