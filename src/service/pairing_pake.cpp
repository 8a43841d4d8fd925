// The code-keyed pairing, the answering side: the code never travels, and the token and both keys go sealed
// under the key that both sides derived from it (the asking side: peer_client_pake.cpp).
#include <sodium.h>

#include "common/json_text.h"
#include "service/handler.h"
#include "service/pair_codes.h"
#include "service/peer_client.h"
#include "service/runtime.h"
#include "service/tls.h"

namespace zd {

namespace {

// Answers a pairing in two requests. The start handler draws the current code as a guess, runs its
// half of the exchange and parks the state under a session id, which goes back with its message
// and confirmation. The confirm handler takes that state up again, checks the other side's
// confirmation, opens the sealed request, and redeems the code while storing the new peer and its
// key. Its answer returns the new token under the same session key.
constexpr const char* WRONG_CODE = "Kopplungscode falsch oder abgelaufen.";

// 32 random bytes become 43 URL-safe characters without padding; the buffer holds one more for the
// terminating zero. Both buffers are wiped once their content has moved on.
std::string new_pair_token() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  sodium_memzero(text, sizeof text);
  return token;
}

}  // namespace

void Handler::handle_pake_start() {
  // A build that cannot encrypt what follows answers as one that knows nothing of it.
  if (!tls::available()) return send_error(404, "Nicht gefunden.");
  const json body = read_json(ex_, 32768);
  const std::string device_id = text_or(body, "deviceId", "");
  if (device_id.empty()) return send_error(400, "Geräte-ID fehlt.");
  const pake::Bytes message = pake::from_hex(text_or(body, "message", ""));
  // Own key first: a device that cannot prove its key later must not take a guess now.
  rt_->trust().own_key();

  // The guess is taken before a confirmation goes out, because that confirmation already tells the
  // asking side whether its code was right.
  const std::optional<std::string> code = rt_->pair_codes().take_guess();
  if (!code) return send_error(403, WRONG_CODE);
  DesktopTrust::Pending pending;
  // The asking side's id comes first on both sides; swapping the two ids here would derive a
  // different key even with the right code.
  pending.exchange = std::make_unique<pake::Spake2>(pake::Side::b, *code, device_id, rt_->config->identity().device_id);
  pending.code = *code;
  pending.device_id = device_id;
  pending.address = ex_.remote_address();
  const pake::Bytes own_message = pending.exchange->start();
  pending.exchange->finish(message);
  const pake::Bytes confirmation = pending.exchange->own_confirmation();
  // The state is moved away here, so the message and confirmation are computed beforehand.
  const std::string session = rt_->trust().keep(std::move(pending), rt_->clock->monotonic());
  send_json(200, {{"ok", true},
                  {"session", session},
                  {"message", pake::to_hex(own_message)},
                  {"confirm", pake::to_hex(confirmation)}});
}

void Handler::handle_pake_confirm() {
  const json body = read_json(ex_, 32768);
  std::optional<DesktopTrust::Pending> pending =
      rt_->trust().take(text_or(body, "session", ""), ex_.remote_address(), rt_->clock->monotonic());
  if (!pending) return send_error(403, WRONG_CODE);
  if (!pending->exchange->check_confirmation(pake::from_hex(text_or(body, "confirm", "")))) {
    rt_->pair_codes().settle_wrong_guess();
    return send_error(403, WRONG_CODE);
  }
  // A reference into the pending exchange, which must therefore outlive the sealing of the answer.
  const pake::Key& key = pending->exchange->session_key();
  const json inner = parse_json_text(pake::open(key, SEALED_PAIR_REQUEST, pake::from_hex(text_or(body, "sealed", ""))));
  if (!inner.is_object()) throw std::runtime_error("JSON-Objekt erwartet.");
  const std::string public_key = text_or(inner, "publicKey", "");
  // A malformed key fails before the code is redeemed or a peer stored.
  if (!is_key_hex(public_key)) throw std::runtime_error("Ungültiger Schlüssel.");

  Peer peer;
  const auto check = rt_->pair_codes().redeem(pending->code, [&] {
    peer.device_id = text_or(inner, "deviceId", "");
    // The id in the sealed request is the one the keys were derived for.
    if (peer.device_id.empty() || peer.device_id != pending->device_id) return false;
    peer.name = text_or(inner, "name", "Gerät");
    peer.role = text_or(inner, "role", "device");
    peer.platform = text_or(inner, "platform", peer.role);
    // An absent port, 0 or 70000 gives the default; a value that is no whole number throws before
    // anything is pinned or stored.
    peer.port = port_field(inner, HTTP_PORT);
    peer.ip = ex_.remote_address();
    peer.token = new_pair_token();
    // Pinned before the peer is added: if pinning throws, no pair is left without its key.
    rt_->trust().pins().pin(peer.device_id, public_key);
    rt_->config->add_peer(peer);
    return true;
  });
  if (check == PairCodeBook::Check::wrong_code) return send_error(403, WRONG_CODE);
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
  answer["publicKey"] = rt_->trust().own_key().public_hex();
  // The outer `ok` stays readable because the asking side checks it before it opens `sealed`.
  send_json(200, {{"ok", true}, {"sealed", pake::to_hex(pake::seal(key, SEALED_PAIR_ANSWER, dump_ascii(answer)))}});
}

}  // namespace zd
