// Ping and clipboard requests between paired devices, in both directions.
#include <cmath>
#include <stdexcept>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/handler.h"
#include "service/http_client.h"
#include "service/runtime.h"

namespace zd {
std::int64_t wall_milliseconds(const Clock& clock) {
  return static_cast<std::int64_t>(std::floor(clock.wall() * 1000.0));
}

std::int64_t round_half_even_ms(std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t PER_MS = 1'000'000;
  std::int64_t ns = elapsed.count();
  const bool negative = ns < 0;
  if (negative) ns = -ns;
  std::int64_t ms = ns / PER_MS;
  const std::int64_t rest = ns % PER_MS;
  if (rest > PER_MS / 2 || (rest == PER_MS / 2 && ms % 2 == 1)) ++ms;
  return negative ? -ms : ms;
}

json PeerClient::post_json(const SeenDevice& device, const std::string& path, const json& payload, double timeout) {
  const std::optional<Peer> peer = config_.peer(device.device_id);
  if (!peer) throw std::runtime_error("Gerät ist nicht gekoppelt.");
  const Endpoint endpoint = stored_endpoint(*peer, device);
  const std::string own_id = config_.identity().device_id;

  const std::string body = dump_spaced(payload);
  const HttpAnswer reply = http_request(endpoint.ip, checked_port(endpoint.port), "POST", path,
                                        {{"Content-Type", "application/json; charset=utf-8"},
                                         {"Content-Length", std::to_string(body.size())},
                                         {"X-ZD-Device-ID", own_id},
                                         {"X-ZD-Token", peer->token},
                                         {"X-ZD-Port", std::to_string(announced_port(options_))},
                                         {"Connection", "close"}},
                                        body, timeout);

  json answer;
  try {
    answer = json::parse(reply.body);
  } catch (const json::exception&) {
    // A proxy's or server's own error page: its text is the best message there is.
    answer = json{{"ok", false}, {"error", utf8_with_replacement(reply.body)}};
  }
  if (auto failure = answer_failure(reply.status, answer)) throw std::runtime_error(*failure);
  return answer;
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
  const bool applied = manual || rt_->config->snapshot().clipboard_auto;
  if (applied) rt_->events->post(ev::ClipboardReceived{peer.name, text, manual});
  send_json(200, json{{"ok", true}, {"applied", applied}});
}

}  // namespace zd
