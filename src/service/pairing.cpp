// Pairing and the authentication of requests from paired devices: the receiving side (PeerClient::pair asks).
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
#include "service/tls.h"
#include "storage/random.h"

namespace zd {
namespace {

constexpr const char* WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

// 32 random bytes in URL-safe Base64 without padding: always 43 characters.
std::string new_token() {
  ensure_sodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // The length macro counts the terminating zero, so 32 bytes need 44 characters here: 43 of text
  // and the zero that ends the string built below.
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  sodium_memzero(text, sizeof text);
  return token;
}

}  // namespace

// Without the range check the cast would wrap: 65536 would become port 0.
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
  // A desktop whose key is pinned speaks only through TLS with that key: no token helps in clear.
  if (std::optional<std::string> pinned = rt_->trust().pins().key_of(peer->device_id)) {
    const std::optional<std::string> proved = ex_.peer_key();
    if (!proved) return std::nullopt;
    // Its token with another key: said plainly, so that the sender's window tells the user why.
    if (*proved != *pinned) {
      send_error(403, tls::key_changed_text(peer->name));
      return std::nullopt;
    }
  }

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
  bool pinned = false;
  const auto check = rt_->pair_codes().redeem(code, [&] {
    peer.device_id = text_or(body, "deviceId", "");
    if (peer.device_id.empty()) return false;
    // A paired desktop that proved its key pairs again only through the code-keyed exchange; in clear,
    // whoever learnt a code (from a phone's pairing, say) could otherwise drop its pin and take its place.
    pinned = rt_->trust().pins().key_of(peer.device_id) && rt_->config->peer(peer.device_id);
    if (pinned) return false;
    peer.name = text_or(body, "name", "Gerät");
    peer.role = text_or(body, "role", "device");
    peer.platform = text_or(body, "platform", peer.role);
    peer.port = port_field(body, HTTP_PORT);
    peer.ip = ex_.remote_address();
    peer.token = new_token();
    // A pin left behind by a pair that the user removed: a new pair, paired the plain way.
    rt_->trust().pins().forget(peer.device_id);
    rt_->config->add_peer(peer);
    return true;
  });
  if (check == PairCodeBook::Check::wrong_code) return send_error(403, WRONG_CODE);
  if (pinned) return send_error(403, PINNED_PAIRS_ENCRYPTED_TEXT);
  if (check == PairCodeBook::Check::kept) return send_error(400, "Geräte-ID fehlt.");

  rt_->events->post(ev::Log{"Gekoppelt: " + peer.name});
  rt_->events->post(ev::PeerPaired{peer.name});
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

void Handler::handle_unpair(const Peer& peer) {
  read_json(ex_, 4096);  // nothing in it is needed; the token said who it is
  // The other side forgot the pair, and with it the token: this side forgets it too, so that the window offers
  // to pair again instead of showing a connection that refuses everything.
  rt_->config->remove_peer(peer.device_id);
  rt_->registry().drop_seen(peer.device_id);
  const std::string text = peer.name + " hat die Kopplung aufgehoben.";
  rt_->events->post(ev::Log{text});
  rt_->events->post(ev::Current{text});
  send_json(200, json{{"ok", true}});
}

}  // namespace zd
