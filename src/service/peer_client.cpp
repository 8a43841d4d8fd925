// Every request this device makes to another: probes, pairing, ping and clipboard (files: peer_client_upload.cpp).
#include "service/peer_client.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/http_client.h"
#include "service/runtime.h"
#include "service/tls.h"
#include "service/transfer_check.h"

namespace zd {

namespace {

std::string incompatible(const std::string& ip, int port) {
  return "Keine kompatible Zephyrdrop-Instanz unter " + ip + ":" + std::to_string(port);
}

}  // namespace

PeerClient::PeerClient(ConfigStore& config, const Clock& clock, const RuntimeOptions& options, DeviceRegistry& registry,
                       DesktopTrust& trust)
    : config_(config), clock_(clock), options_(options), registry_(registry), trust_(trust) {}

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

SeenDevice PeerClient::probe_status(const std::string& ip, int port, double timeout) {
  // A port that no TCP connection can use answers like an address without our service.
  if (port < 1 || port > 65535) throw std::runtime_error(incompatible(ip, port));
  const HttpAnswer answer =
      http_request(ip, static_cast<std::uint16_t>(port), "GET", "/status", {{"Connection", "close"}}, {}, timeout);
  const json data = parse_device_answer(answer.body);
  const json* ok = find_key(data, "ok");
  if (answer.status != 200 || ok == nullptr || !ok->is_boolean() || !ok->get<bool>() ||
      !is_number_five(find_key(data, "protocol"))) {
    throw std::runtime_error(incompatible(ip, port));
  }
  auto device = registry_.accept_discovery(data, ip);
  if (!device) throw std::runtime_error("Ungültige Geräteantwort.");
  return *device;
}

SeenDevice PeerClient::preflight(const SeenDevice& device) {
  const std::optional<Peer> peer = config_.peer(device.device_id);
  // Unlike a request with the token (stored_endpoint), a probe may go where an unpaired or address-less device
  // was heard; it carries no secret.
  const std::string address = (peer && !peer->ip.empty()) ? peer->ip : device.ip;
  const int port = peer ? peer->port : device.port;
  if (address.empty()) throw std::runtime_error("Für dieses Gerät ist keine IP-Adresse gespeichert.");
  SeenDevice fresh;
  try {
    fresh = probe_status(address, port, PREFLIGHT_TIMEOUT);
  } catch (...) {
    std::string message = "Gerät nicht erreichbar (" + address + ":" + std::to_string(port) + ").";
    if ((peer && peer->platform == "android") || device.platform == "android") {
      message +=
          " Falls auf dem Smartphone ein VPN aktiv ist: lokalen Netzwerkzugriff im VPN erlauben; bei GrapheneOS "
          "verhindert \u201aVerbindungen ohne VPN blockieren\u2018 lokalen WLAN-Verkehr.";
    }
    // The probe's own failure stays attached as the cause.
    std::throw_with_nested(std::runtime_error(message));
  }
  if (fresh.device_id != device.device_id) {
    throw std::runtime_error("Die gespeicherte IP gehört inzwischen zu einem anderen Gerät.");
  }
  return fresh;
}

Peer PeerClient::pair(const SeenDevice& device, const std::string& code) {
  // A desktop may offer the code-keyed pairing; phones and older desktops get the plain one.
  if (device.role == ROLE && tls::available()) {
    if (std::optional<Peer> secured = pake_pair(device, code)) {
      store_pair(*secured);
      return *secured;
    }
  }
  // A paired device that proved its key is never paired in clear, whatever role a discovery answer now claims
  // for it.
  if (holds_pin(device.device_id)) throw std::runtime_error(NO_PLAIN_REPAIR_TEXT);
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
  // Nor does a plain answer that names such a device take its place.
  if (holds_pin(peer.device_id)) throw std::runtime_error(NO_PLAIN_REPAIR_TEXT);
  // A pin left behind by a pair that the user removed: a new pair, paired the plain way.
  trust_.pins().forget(peer.device_id);
  store_pair(peer);
  return peer;
}

bool PeerClient::holds_pin(const std::string& device_id) {
  // A pin counts while its pair does; removing the pair leaves the pin file as it was.
  return trust_.pins().key_of(device_id) && config_.peer(device_id);
}

void PeerClient::store_pair(const Peer& peer) {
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
}

namespace {

// One signed JSON request of the pair `peer` to `endpoint`; the answer's JSON (an error page's text as `error`).
json post_signed(const Peer& peer, const Endpoint& endpoint, const std::string& own_id, int own_port,
                 const std::string& path, const json& payload, double timeout, const TlsPeer* tls, unsigned& status) {
  const std::string body = dump_spaced(payload);
  const HttpAnswer reply = http_request(endpoint.ip, checked_port(endpoint.port), "POST", path,
                                        {{"Content-Type", "application/json; charset=utf-8"},
                                         {"Content-Length", std::to_string(body.size())},
                                         {"X-ZD-Device-ID", own_id},
                                         {"X-ZD-Token", peer.token},
                                         {"X-ZD-Port", std::to_string(own_port)},
                                         {"Connection", "close"}},
                                        body, timeout, tls);
  status = reply.status;
  try {
    return json::parse(reply.body);
  } catch (const json::exception&) {
    // A proxy's or server's own error page: its text is the best message there is.
    return json{{"ok", false}, {"error", utf8_with_replacement(reply.body)}};
  }
}

}  // namespace

json PeerClient::post_json(const SeenDevice& device, const std::string& path, const json& payload, double timeout) {
  const std::optional<Peer> peer = config_.peer(device.device_id);
  if (!peer) throw std::runtime_error("Gerät ist nicht gekoppelt.");
  const std::optional<TlsPeer> tls = trust_.tls_peer(peer->device_id, peer->name);
  unsigned status = 0;
  json answer = post_signed(*peer, stored_endpoint(*peer, device), config_.identity().device_id,
                            announced_port(options_), path, payload, timeout, tls ? &*tls : nullptr, status);
  note_pairing_answer(device.device_id, peer->token, status, answer);
  if (auto failure = answer_failure(status, answer)) throw std::runtime_error(*failure);
  return answer;
}

void PeerClient::note_pairing_answer(const std::string& device_id, const std::string& token, unsigned status,
                                     const json& answer) {
  const json* error = find_key(answer, "error");
  // Only this exact refusal says that the pair is unknown there; anything else says nothing about it.
  if (status == 403 && error != nullptr && error->is_string() && error->get<std::string>() == NOT_PAIRED_TEXT)
    registry_.note_pairing_answer(device_id, token, true);
  else if (!answer_failure(status, answer))
    registry_.note_pairing_answer(device_id, token, false);
}

bool PeerClient::notify_unpaired(const Peer& peer) {
  if (peer.role != ROLE || peer.ip.empty()) return false;
  const Endpoint endpoint{peer.ip, peer.port == 0 ? HTTP_PORT : peer.port};
  // Asked at its stored address, and only the device of that id: an older desktop would refuse the notice
  // noisily, and a stranger there has no business with it (it could not check the token anyway).
  const HttpAnswer status = http_request(endpoint.ip, checked_port(endpoint.port), "GET", "/status",
                                         {{"Connection", "close"}}, "", PREFLIGHT_TIMEOUT);
  if (status.status != 200) return false;
  const json data = parse_device_answer(status.body);
  const json* id = find_key(data, "deviceId");
  const json* understands = find_key(data, UNPAIR_NOTICE_KEY);
  if (id == nullptr || !id->is_string() || id->get<std::string>() != peer.device_id) return false;
  if (understands == nullptr || *understands != true) return false;
  // A desktop paired by the code takes its pair's requests only over TLS, this one too.
  const std::optional<TlsPeer> tls = trust_.tls_peer(peer.device_id, peer.name);
  unsigned answer_status = 0;
  const json answer =
      post_signed(peer, endpoint, config_.identity().device_id, announced_port(options_), std::string(UNPAIR_PATH),
                  json::object(), PAIR_TIMEOUT, tls ? &*tls : nullptr, answer_status);
  return !answer_failure(answer_status, answer);
}

std::int64_t PeerClient::send_ping(const SeenDevice& device) {
  preflight(device);
  const std::string own_name = config_.identity().device_name;
  const auto started = std::chrono::steady_clock::now();
  post_json(device, "/ping", json{{"message", "Ping von " + own_name}, {"sentAt", wall_milliseconds(clock_)}},
            PING_TIMEOUT);
  return round_half_even_ms(std::chrono::steady_clock::now() - started);
}

bool PeerClient::send_clipboard(const SeenDevice& device, const std::string& text, bool manual) {
  if (static_cast<std::int64_t>(text.size()) > MAX_CLIPBOARD_BYTES)
    throw std::runtime_error("Die Zwischenablage ist größer als 1 MiB.");
  preflight(device);
  const json answer =
      post_json(device, "/clipboard", json{{"text", text}, {"manual", manual}, {"sentAt", wall_milliseconds(clock_)}},
                CLIPBOARD_TIMEOUT);
  const json* applied = find_key(answer, "applied");
  return applied == nullptr || !is_empty_value(applied);
}

// `port` of a received object: the default when absent or 0, a failure when it is not a whole number.
int port_field(const json& object, int fallback) {
  // The port rule of the settings store: anything outside 1-65535 means the default port.
  const auto usable_port = [](std::int64_t port) {
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : HTTP_PORT;
  };
  const json* value = find_key(object, "port");
  if (is_empty_value(value)) return fallback;
  auto number = clamped_whole_number(*value);
  if (!number) throw std::runtime_error("Ungültige Portangabe.");
  if (*number == 0) return fallback;
  return usable_port(*number);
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

// Only a boolean true counts as ok; the number 1 does not. A 200 with an empty object gives "HTTP
// 200".
std::optional<std::string> answer_failure(unsigned status, const json& answer) {
  const json* ok = find_key(answer, "ok");
  if (status == 200 && ok != nullptr && *ok == true) return std::nullopt;
  if (const json* error = find_key(answer, "error"); !is_empty_value(error)) return text_of(error);
  if (status == 200 && !answer.is_object()) return "Ungültige Geräteantwort.";
  return "HTTP " + std::to_string(status);
}

}  // namespace zd
