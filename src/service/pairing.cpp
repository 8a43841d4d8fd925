// Pairing in both roles and the authentication of requests from paired devices.
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/json_text.h"
#include "service/handler.h"
#include "service/http_client.h"
#include "service/pair_codes.h"
#include "service/runtime.h"
#include "storage/random.h"

namespace zd {
namespace {

constexpr const char* WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

// 32 random bytes in URL-safe Base64 without padding: always 43 characters.
std::string new_token() {
  ensure_sodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  sodium_memzero(text, sizeof text);
  return token;
}

// The port rule of the settings store: anything outside 1-65535 means the default port.
int usable_port(std::int64_t port) { return port >= 1 && port <= 65535 ? static_cast<int>(port) : HTTP_PORT; }

// `port` of a received object: the default when absent or 0, a failure when it is not a whole number.
int port_field(const json& object, int fallback) {
  const json* value = find_key(object, "port");
  if (is_empty_value(value)) return fallback;
  auto number = clamped_whole_number(*value);
  if (!number) throw std::runtime_error("Ungültige Portangabe.");
  if (*number == 0) return fallback;
  return usable_port(*number);
}

}  // namespace

std::uint16_t checked_port(int port) {
  if (port < 1 || port > 65535) throw std::runtime_error("Ungültiger Port " + std::to_string(port) + ".");
  return static_cast<std::uint16_t>(port);
}

std::optional<Peer> Handler::authenticated_peer() {
  const std::string device_id = ex_.header("X-ZD-Device-ID").value_or("");
  const std::string token = ex_.header("X-ZD-Token").value_or("");
  std::optional<Peer> peer = rt_->config->peer(device_id);
  if (!peer) return std::nullopt;
  // A record without a token must never let a request without one in.
  if (peer->token.empty() || !same_secret(peer->token, token)) return std::nullopt;

  int port = peer->port;
  if (auto header = ex_.header("X-ZD-Port")) {
    if (auto number = clamped_whole_number(std::string_view(*header))) port = static_cast<int>(*number);
  }
  const std::string ip = ex_.remote_address();
  rt_->config->update_peer_endpoint(peer->device_id, ip, port);
  // Nothing when the user unpaired the device in the meantime.
  return rt_->config->peer(peer->device_id);
}

void Handler::handle_pair() {
  const json body = read_json(ex_, 32768);
  const std::string code = text_or(body, "code", "");

  // Answers are written only after the pair-code book is released.
  Peer peer;
  const auto check = rt_->pair_codes().redeem(code, [&] {
    peer.device_id = text_or(body, "deviceId", "");
    if (peer.device_id.empty()) return false;
    peer.name = text_or(body, "name", "Gerät");
    peer.role = text_or(body, "role", "device");
    peer.platform = text_or(body, "platform", peer.role);
    peer.port = port_field(body, HTTP_PORT);
    peer.ip = ex_.remote_address();
    peer.token = new_token();
    rt_->config->add_peer(peer);
    return true;
  });
  if (check == PairCodeBook::Check::wrong_code) return send_error(403, WRONG_CODE);
  if (check == PairCodeBook::Check::kept) return send_error(400, "Geräte-ID fehlt.");

  rt_->events->post(ev::Log{"Gekoppelt: " + peer.name});
  const Identity own = rt_->config->identity();
  json answer;
  answer["ok"] = true;
  answer["deviceId"] = own.device_id;
  answer["name"] = own.device_name;
  answer["role"] = std::string(ROLE);
  answer["platform"] = std::string(PLATFORM);
  answer["port"] = announced_port(rt_->options);
  answer["token"] = peer.token;
  send_json(200, answer);
}

Peer PeerClient::pair(const SeenDevice& device, const std::string& code) {
  const Identity own = config_.identity();
  json request;
  request["protocol"] = PROTOCOL;
  request["deviceId"] = own.device_id;
  request["name"] = own.device_name;
  request["role"] = std::string(ROLE);
  request["platform"] = std::string(PLATFORM);
  request["port"] = announced_port(options_);
  request["code"] = code;
  const std::string body = dump_ascii(request);

  const Endpoint endpoint = pairing_endpoint(device);
  const HttpAnswer reply = http_request(
      endpoint.ip, checked_port(endpoint.port), "POST", "/pair",
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}, body, PAIR_TIMEOUT);

  const json answer = parse_device_answer(reply.body);
  if (auto failure = answer_failure(reply.status, answer)) throw std::runtime_error(*failure);

  Peer peer;
  peer.device_id = text_or(answer, "deviceId", "");
  peer.token = text_or(answer, "token", "");
  if (peer.device_id.empty()) throw std::runtime_error("Die Antwort des Geräts enthält keine Geräte-ID.");
  if (peer.token.empty()) throw std::runtime_error("Die Antwort des Geräts enthält kein Token.");
  peer.name = text_or(answer, "name", device.name);
  peer.role = text_or(answer, "role", device.role);
  peer.platform = text_or(answer, "platform", device.platform);
  peer.port = port_field(answer, endpoint.port);
  peer.ip = endpoint.ip;
  config_.add_peer(peer);

  // The same device under a new id (installed again) leaves its old record behind; drop it.
  if (!peer.ip.empty()) {
    for (const Peer& old : config_.peers_snapshot()) {
      if (old.device_id != peer.device_id && old.name == peer.name && old.platform == peer.platform &&
          old.ip == peer.ip) {
        config_.remove_peer(old.device_id);
        registry_.drop_seen(old.device_id);
      }
    }
  }

  json known;
  known["protocol"] = PROTOCOL;
  known["deviceId"] = peer.device_id;
  known["name"] = peer.name;
  known["role"] = peer.role;
  known["platform"] = peer.platform;
  known["port"] = peer.port;
  known["paired"] = true;
  known["pairingAvailable"] = false;
  registry_.accept_discovery(known, peer.ip);
  return peer;
}

}  // namespace zd
