/*
 * Derives a device's state and label from its own fields; the caller passes in the monotonic time,
 * so no clock is read here.
 */
#include "common/records.h"

#include "common/labels.h"

namespace zd {

bool SeenDevice::online(double monotonic_now) const {
  return last_seen.has_value() && (monotonic_now - *last_seen) <= DEVICE_STALE_SECONDS;
}

const SeenDevice::Sighting* SeenDevice::moved_to() const {
  if (!paired || !unconfirmed) return nullptr;
  // Equal times still count as moved, as does any sighting while last_seen is unset.
  if (last_seen && unconfirmed->seen < *last_seen) return nullptr;
  return &*unconfirmed;
}

std::string SeenDevice::label() const {
  std::string out = name;
  for (const std::string& part :
       {platform_label(platform), ip, std::string(paired ? "gekoppelt" : "nicht gekoppelt")}) {
    out += LABEL_SEPARATOR;
    out += part;
  }
  return out;
}

}  // namespace zd
