// The code-keyed pairing with another desktop, the asking side (the answering side: pairing_pake.cpp).
#include <stdexcept>

#include "common/json_text.h"
#include "service/http_client.h"
#include "service/peer_client.h"
#include "service/runtime.h"

namespace zd {

namespace {

constexpr const char* NOT_PAIRED = "Gerät ist nicht gekoppelt.";
constexpr const char* WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

json post(const Endpoint& endpoint, const char* path, const json& request, unsigned& status) {
  const std::string body = dump_ascii(request);
  const HttpAnswer reply = http_request(
      endpoint.ip, checked_port(endpoint.port), "POST", path,
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}, body, PAIR_TIMEOUT);
  status = reply.status;
  return parse_device_answer(reply.body);
}

// An older desktop sends the unknown path of a stranger through its authentication gate (403 with its text); a
// server that knows nothing of it answers 404.
bool not_offered(unsigned status, const json& answer) {
  return status == 404 || (status == 403 && text_or(answer, "error", "") == NOT_PAIRED);
}

}  // namespace

std::optional<Peer> PeerClient::pake_pair(const SeenDevice& device, const std::string& code) {
  const Identity own = config_.identity();
  const Endpoint endpoint = pairing_endpoint(device);
  pake::Spake2 exchange(pake::Side::a, code, own.device_id, device.device_id);

  json start;
  start["protocol"] = PROTOCOL;
  start["deviceId"] = own.device_id;
  start["message"] = pake::to_hex(exchange.start());
  unsigned status = 0;
  const json offer = post(endpoint, PAKE_START_PATH, start, status);
  if (not_offered(status, offer)) {
    // Once a device has proved its key, a device that claims its id and no longer offers it is not believed.
    if (holds_pin(device.device_id)) {
      throw std::runtime_error(NO_PLAIN_REPAIR_TEXT);
    }
    return std::nullopt;
  }
  if (auto failure = answer_failure(status, offer)) throw std::runtime_error(*failure);

  exchange.finish(pake::from_hex(text_or(offer, "message", "")));
  // Their confirmation fails when the codes differ: the answering side has counted the guess already.
  if (!exchange.check_confirmation(pake::from_hex(text_or(offer, "confirm", "")))) {
    throw std::runtime_error(WRONG_CODE);
  }

  const DeviceKeyPair own_key = trust_.own_key();
  json inner;
  inner["protocol"] = PROTOCOL;
  inner["deviceId"] = own.device_id;
  inner["name"] = own.device_name;
  inner["role"] = std::string(ROLE);
  inner["platform"] = std::string(PLATFORM);
  inner["port"] = announced_port(options_);
  inner["publicKey"] = own_key.public_hex();
  json confirm;
  confirm["session"] = text_or(offer, "session", "");
  confirm["confirm"] = pake::to_hex(exchange.own_confirmation());
  confirm["sealed"] = pake::to_hex(pake::seal(exchange.session_key(), SEALED_PAIR_REQUEST, dump_ascii(inner)));
  const json reply = post(endpoint, PAKE_CONFIRM_PATH, confirm, status);
  if (auto failure = answer_failure(status, reply)) throw std::runtime_error(*failure);

  const json answer = parse_device_answer(
      pake::open(exchange.session_key(), SEALED_PAIR_ANSWER, pake::from_hex(text_or(reply, "sealed", ""))));
  if (!answer.is_object()) throw std::runtime_error("Ungültige Geräteantwort.");
  Peer peer;
  peer.device_id = text_or(answer, "deviceId", "");
  peer.token = text_or(answer, "token", "");
  // The id is part of the exchange's transcript; an answer that names another is not this device's.
  if (peer.device_id != device.device_id) throw std::runtime_error("Die Antwort des Geräts enthält keine Geräte-ID.");
  if (peer.token.empty()) throw std::runtime_error("Die Antwort des Geräts enthält kein Token.");
  const std::string key = text_or(answer, "publicKey", "");
  if (!is_key_hex(key)) throw std::runtime_error("Die Antwort des Geräts enthält keinen gültigen Schlüssel.");
  peer.name = text_or(answer, "name", device.name);
  peer.role = text_or(answer, "role", device.role);
  peer.platform = text_or(answer, "platform", device.platform);
  peer.port = port_field(answer, endpoint.port);
  peer.ip = endpoint.ip;
  trust_.pins().pin(peer.device_id, key);
  return peer;
}

}  // namespace zd
