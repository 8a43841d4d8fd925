#pragma once
// Plain records that travel between the layers (and through the event channel).
#include <cstdint>
#include <optional>
#include <string>

#include "common/constants.h"

namespace zd {

// One paired device, as kept in the settings store.
struct Peer {
  std::string device_id;
  std::string name;
  std::string token;
  std::string role;
  std::string platform;
  std::string ip;
  int port = HTTP_PORT;
  bool operator==(const Peer&) const = default;
};

// One entry of the history of received files.
struct ReceivedItem {
  std::string item_id;
  std::string path;
  std::int64_t size = 0;
  std::string peer;
  double received_at = 0.0;
  bool verified = false;  // its SHA-256 was checked against the sender's
  bool operator==(const ReceivedItem&) const = default;
};

// One device as last heard of on the network.
struct SeenDevice {
  std::string device_id;
  std::string name;
  std::string role;
  std::string platform;
  std::string ip;
  int port = HTTP_PORT;
  bool paired = false;
  bool pairing_available = true;
  std::optional<double> last_seen;  // monotonic seconds; unset when never heard in this run

  // Where a paired device was last heard other than at its stored address. Anyone on the network can announce
  // any id, so nothing is sent there; only a request carrying the pair's token from there, or a new pairing,
  // moves the stored address.
  struct Sighting {
    std::string ip;
    int port = HTTP_PORT;
    double seen = 0.0;  // monotonic seconds
    bool operator==(const Sighting&) const = default;
  };
  std::optional<Sighting> unconfirmed;
  // Paired here, but the device answered this pair's token with "Gerät ist nicht gekoppelt.": it forgot the pairing
  // (or someone else answers at its address). The stored peer stays; a new pairing ends it.
  bool refused = false;
  // The sighting when it is at least as recent as the last word from the stored address: the device has most
  // likely moved there. Nothing otherwise.
  const Sighting* moved_to() const;

  // Heard from within the last DEVICE_STALE_SECONDS of the given monotonic time.
  bool online(double monotonic_now) const;
  // "name · Platform · ip · gekoppelt|nicht gekoppelt"
  std::string label() const;
  bool operator==(const SeenDevice&) const = default;
};

// Joins texts with " · ", the separator of every composed label.
inline constexpr std::string_view LABEL_SEPARATOR = " \u00b7 ";

}  // namespace zd
