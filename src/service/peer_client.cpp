#include "service/peer_client.h"

#include <stdexcept>

#include "common/json_text.h"
#include "service/transfer_check.h"

namespace zd {

PeerClient::PeerClient(ConfigStore& config, const Clock& clock, const RuntimeOptions& options, DeviceRegistry& registry)
    : config_(config), clock_(clock), options_(options), registry_(registry) {}

std::optional<std::string> PeerClient::checking_instance(const std::string& device_id, const std::string& ip,
                                                         int port) const {
  const double now = clock_.monotonic();
  std::lock_guard lock(checking_mutex_);
  const auto it = checking_receivers_.find(device_id);
  if (it == checking_receivers_.end() || it->second.ip != ip || it->second.port != port ||
      now - it->second.confirmed_at >= CHECKED_RECEIVER_KEEP)
    return std::nullopt;
  return it->second.instance;
}

void PeerClient::note_checked(const std::string& device_id, const std::string& ip, int port, bool checked,
                              const std::string& instance) {
  const double now = clock_.monotonic();
  std::lock_guard lock(checking_mutex_);
  // Without an instance id (an older desktop) an unasked upload could not tell whom it reaches: ask each time.
  // The id is one of ours in form, so that it travels in a header unchanged.
  if (checked && is_transfer_id(instance))
    checking_receivers_[device_id] = {ip, port, now, instance};
  else
    checking_receivers_.erase(device_id);
}

Endpoint stored_endpoint(const Peer& peer, const SeenDevice& device) {
  if (peer.ip.empty()) throw std::runtime_error("Für dieses Gerät ist keine IP-Adresse gespeichert.");
  return {peer.ip, peer.port == 0 ? device.port : peer.port};
}

Endpoint pairing_endpoint(const SeenDevice& device) {
  if (const SeenDevice::Sighting* sighting = device.moved_to()) return {sighting->ip, sighting->port};
  return {device.ip, device.port};
}

json parse_device_answer(std::string_view body) {
  try {
    return parse_json_text(body);
  } catch (const JsonTextError& error) {
    throw std::runtime_error("Die Antwort des Geräts ist kein gültiges " + error.form() + " (" + error.where() + ").");
  }
}

std::optional<std::string> answer_failure(unsigned status, const json& answer) {
  const json* ok = find_key(answer, "ok");
  if (status == 200 && ok != nullptr && *ok == true) return std::nullopt;
  if (const json* error = find_key(answer, "error"); !is_empty_value(error)) return text_of(error);
  if (status == 200 && !answer.is_object()) return "Ungültige Geräteantwort.";
  return "HTTP " + std::to_string(status);
}

}  // namespace zd
