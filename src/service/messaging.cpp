// Ping and clipboard requests between paired devices, in both directions.
#include <cmath>
#include <stdexcept>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/handler.h"
#include "service/http_client.h"
#include "service/runtime.h"

namespace zd {
namespace {

std::int64_t wall_milliseconds(const Clock& clock) {
  return static_cast<std::int64_t>(std::floor(clock.wall() * 1000.0));
}

std::string text_or(const json& object, const char* key, const std::string& fallback) {
  const json* value = find_key(object, key);
  return is_empty_value(value) ? fallback : text_of(value);
}

}  // namespace

std::int64_t round_half_even_ms(std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t kPerMs = 1'000'000;
  std::int64_t ns = elapsed.count();
  const bool negative = ns < 0;
  if (negative) ns = -ns;
  std::int64_t ms = ns / kPerMs;
  const std::int64_t rest = ns % kPerMs;
  if (rest > kPerMs / 2 || (rest == kPerMs / 2 && ms % 2 == 1)) ++ms;
  return negative ? -ms : ms;
}

json Runtime::_post_json(const SeenDevice& device, const std::string& path, const json& payload, double timeout) {
  const std::optional<Peer> peer = config->peer(device.device_id);
  if (!peer) throw std::runtime_error("Gerät ist nicht gekoppelt.");
  // The token goes only to the stored address, never to where the device was merely heard.
  if (peer->ip.empty()) throw std::runtime_error("Für dieses Gerät ist keine IP-Adresse gespeichert.");
  const std::string& ip = peer->ip;
  const int port = peer->port == 0 ? device.port : peer->port;
  std::string own_id;
  {
    std::lock_guard lock(config->lock);
    own_id = config->device_id;
  }

  const std::string body = dump_spaced(payload);
  const HttpAnswer reply = http_request(ip, checked_port(port), "POST", path,
                                        {{"Content-Type", "application/json; charset=utf-8"},
                                         {"Content-Length", std::to_string(body.size())},
                                         {"X-ZD-Device-ID", own_id},
                                         {"X-ZD-Token", peer->token},
                                         {"X-ZD-Port", std::to_string(announced_port(options))},
                                         {"Connection", "close"}},
                                        body, timeout);

  json answer;
  try {
    answer = json::parse(reply.body);
  } catch (const json::exception&) {
    // A proxy's or server's own error page: its text is the best message there is.
    answer = json{{"ok", false}, {"error", utf8_with_replacement(reply.body)}};
  }
  const json* ok = find_key(answer, "ok");
  if (reply.status != 200 || ok == nullptr || *ok != true) {
    const json* error = find_key(answer, "error");
    if (!is_empty_value(error)) throw std::runtime_error(text_of(error));
    if (reply.status == 200 && !answer.is_object()) throw std::runtime_error("Ungültige Geräteantwort.");
    throw std::runtime_error("HTTP " + std::to_string(reply.status));
  }
  return answer;
}

std::int64_t Runtime::send_ping(const SeenDevice& device) {
  preflight(device);
  std::string own_name;
  {
    std::lock_guard lock(config->lock);
    own_name = config->device_name;
  }
  const auto started = std::chrono::steady_clock::now();
  _post_json(device, "/ping", json{{"message", "Ping von " + own_name}, {"sentAt", wall_milliseconds(*clock)}},
             PING_TIMEOUT);
  return round_half_even_ms(std::chrono::steady_clock::now() - started);
}

bool Runtime::send_clipboard(const SeenDevice& device, const std::string& text, bool manual) {
  if (static_cast<std::int64_t>(text.size()) > MAX_CLIPBOARD_BYTES)
    throw std::runtime_error("Die Zwischenablage ist größer als 1 MiB.");
  preflight(device);
  const json answer =
      _post_json(device, "/clipboard", json{{"text", text}, {"manual", manual}, {"sentAt", wall_milliseconds(*clock)}},
                 CLIPBOARD_TIMEOUT);
  const json* applied = find_key(answer, "applied");
  return applied == nullptr || !is_empty_value(applied);
}

void Handler::handle_ping(const Peer& peer) {
  const json body = read_json(ex_, 32768);
  rt_->events->post(ev::PingReceived{peer.name, text_or(body, "message", "Ping")});
  send_json(200, json{{"ok", true}, {"reply", "pong"}, {"receivedAt", wall_milliseconds(*rt_->clock)}});
}

void Handler::handle_clipboard(const Peer& peer) {
  const json body = read_json(ex_);
  const std::string text = text_or(body, "text", "");
  const bool manual = !is_empty_value(find_key(body, "manual"));
  if (static_cast<std::int64_t>(text.size()) > MAX_CLIPBOARD_BYTES)
    throw std::runtime_error("Zwischenablage ist größer als 1 MiB.");
  bool automatic;
  {
    std::lock_guard lock(rt_->config->lock);
    automatic = rt_->config->clipboard_auto;
  }
  const bool applied = manual || automatic;
  if (applied) rt_->events->post(ev::ClipboardReceived{peer.name, text, manual});
  send_json(200, json{{"ok", true}, {"applied", applied}});
}

}  // namespace zd
