// Ping and clipboard requests from paired devices: the receiving side, and the clocks both sides share.
#include <cmath>
#include <stdexcept>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/handler.h"
#include "service/http_client.h"
#include "service/runtime.h"

namespace zd {
// Floors instead of casting straight away, so a part of a millisecond always counts towards the
// earlier one: 12.3459 s gives 12345.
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
  const bool wanted = manual || rt_->config->snapshot().clipboard_auto;
  // Without a window there is no clipboard to put the text on; the sender learns that it was not applied.
  const bool applied = wanted && rt_->options.has_window;
  if (applied) rt_->events->post(ev::ClipboardReceived{peer.name, text, manual});
  if (wanted && !applied)
    rt_->events->post(ev::Log{"Zwischenablage von " + peer.name + " empfangen; ohne Fenster nicht übernommen."});
  send_json(200, json{{"ok", true}, {"applied", applied}});
}

}  // namespace zd
