#include "service/peer_client.h"

#include <stdexcept>

#include "common/json_text.h"

namespace zd {

PeerClient::PeerClient(ConfigStore& config, const Clock& clock, const RuntimeOptions& options,
                       DeviceRegistry& registry)
    : config_(config), clock_(clock), options_(options), registry_(registry) {}

Endpoint stored_endpoint(const Peer& peer, const SeenDevice& device) {
  if (peer.ip.empty()) throw std::runtime_error("Für dieses Gerät ist keine IP-Adresse gespeichert.");
  return {peer.ip, peer.port == 0 ? device.port : peer.port};
}

std::optional<std::string> answer_failure(unsigned status, const json& answer) {
  const json* ok = find_key(answer, "ok");
  if (status == 200 && ok != nullptr && *ok == true) return std::nullopt;
  if (const json* error = find_key(answer, "error"); !is_empty_value(error)) return text_of(error);
  if (status == 200 && !answer.is_object()) return "Ungültige Geräteantwort.";
  return "HTTP " + std::to_string(status);
}

}  // namespace zd
