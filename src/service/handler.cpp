#include "service/handler.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <iterator>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "service/control.h"
#include "service/control_pairing.h"
#include "service/peer_client.h"
#include "service/runtime.h"

namespace zd {

namespace {

const char* const BAD_SIZE = "Ungültige Datengröße.";

std::string_view without_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The path of a request target: no query, no fragment, and only the path of an absolute-form target.
std::string target_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    const auto path_start = target.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string() : std::string(target.substr(path_start));
  }
  return std::string(target);
}

bool is_loopback_source(const std::string& address) {
  boost::system::error_code error;
  auto parsed = boost::asio::ip::make_address(address, error);
  if (error) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  if (parsed.is_v4()) return (parsed.to_v4().to_uint() >> 24) == 127;
  return parsed.to_v6().is_loopback();
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Whether a loopback request comes from a program rather than from a web page that the user's browser shows:
// any page may post to 127.0.0.1 ("simple" requests pass without asking), but a browser marks its requests
// (Origin, Sec-Fetch-*), cannot send a JSON body type without asking first, and names the page's host in Host
// after a DNS rebinding.
bool from_a_program(const Exchange& exchange) {
  for (const auto& field : exchange.head()) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (starts_with_ci(name, "origin") && name.size() == 6) return false;
    if (starts_with_ci(name, "sec-fetch-")) return false;
  }
  const auto host = exchange.header("Host");
  if (!host || *host != "127.0.0.1:" + std::to_string(exchange.local_port())) return false;
  const auto type = exchange.header("Content-Type");
  if (!type) return false;
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return media.size() == 16 && starts_with_ci(media, "application/json");
}

// Runs one route so that any failure inside it becomes a 400 answer with the failure's message,
// unless the route has already answered (then the connection just ends).
template <typename Body>
void failure_scope(Exchange& exchange, Body&& route) {
  try {
    route();
  } catch (const std::exception& failure) {
    if (exchange.answered()) return;
    exchange.send_json(400, {{"ok", false}, {"error", failure.what()}});
  }
}

}  // namespace

BodyFraming body_framing(const Exchange& exchange) {
  BodyFraming framing;
  if (const auto coding = exchange.header("Transfer-Encoding")) {
    const std::string_view name = without_blanks(*coding);
    if (name.size() != 7 || !starts_with_ci(name, "chunked"))
      throw std::runtime_error("Nicht unterstützte Übertragungskodierung.");
    framing.chunked = true;
  }
  if (const auto header = exchange.header("Content-Length")) {
    const std::string_view value = without_blanks(*header);
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      framing.length = parse_whole_number(value);
    } else if (value.find_first_of("0123456789") != std::string_view::npos &&
               value.find_first_not_of("+-_0123456789") == std::string_view::npos) {
      // A number in another form (+15, 1_000, -3): a lenient reader would take it as a length, so it is refused
      // rather than guessed at. Anything else is no length at all, as when the header is missing.
      throw std::runtime_error(BAD_SIZE);
    }
  }
  return framing;
}

nlohmann::ordered_json read_json(Exchange& exchange, std::int64_t maximum) {
  const BodyFraming framing = body_framing(exchange);
  // A chunked body is not that many bytes of JSON.
  if (framing.chunked || !framing.length || *framing.length > maximum) throw std::runtime_error(BAD_SIZE);
  const std::int64_t length = *framing.length;
  std::string body(static_cast<std::size_t>(length), '\0');
  std::size_t have = 0;
  while (have < body.size()) {
    const std::size_t n = exchange.read_some(body.data() + have, body.size() - have);
    if (n == 0) throw std::runtime_error("Verbindung wurde vorzeitig beendet.");
    have += n;
  }
  auto value = parse_json_text(body);
  if (!value.is_object()) throw std::runtime_error("JSON-Objekt erwartet.");
  return value;
}

namespace {

// Who may reach a route, looked at in this order: the local routes before the pause gate, the open ones after
// it, those of paired devices after the authentication gate.
enum class Gate {
  local,   // a program on this computer (loopback, no browser); also while receiving is paused
  open,    // anyone while receiving
  paired,  // a request with a paired device's token while receiving
};

struct Route {
  std::string_view path;
  Gate gate;
  void (*handle)(Handler& handler, const Peer* peer);  // `peer` set for Gate::paired
};

constexpr Route ROUTES[] = {
    {"/local/quit", Gate::local, [](Handler& h, const Peer*) { h.handle_quit(); }},
    {CONTROL_PATH, Gate::local, [](Handler& h, const Peer*) { h.handle_local_control(); }},
    {"/local/enqueue", Gate::local, [](Handler& h, const Peer*) { h.handle_enqueue(); }},
    {"/local/show", Gate::local, [](Handler& h, const Peer*) { h.handle_show(); }},
    {CODE_PATH, Gate::local, [](Handler& h, const Peer*) { h.handle_local_code(); }},
    {PAIR_PATH, Gate::local, [](Handler& h, const Peer*) { h.handle_local_pair(); }},
    {"/pair", Gate::open, [](Handler& h, const Peer*) { h.handle_pair(); }},
    {PAKE_START_PATH, Gate::open, [](Handler& h, const Peer*) { h.handle_pake_start(); }},
    {PAKE_CONFIRM_PATH, Gate::open, [](Handler& h, const Peer*) { h.handle_pake_confirm(); }},
    {"/ping", Gate::paired, [](Handler& h, const Peer* peer) { h.handle_ping(*peer); }},
    {"/clipboard", Gate::paired, [](Handler& h, const Peer* peer) { h.handle_clipboard(*peer); }},
    {"/upload", Gate::paired, [](Handler& h, const Peer* peer) { h.handle_upload(*peer); }},
    {"/upload/offer", Gate::paired, [](Handler& h, const Peer* peer) { h.handle_upload_offer(*peer); }},
    {UNPAIR_PATH, Gate::paired, [](Handler& h, const Peer* peer) { h.handle_unpair(*peer); }},
};

}  // namespace

Handler::Handler(std::shared_ptr<Runtime> runtime, Exchange& exchange) : rt_(std::move(runtime)), ex_(exchange) {}

void Handler::handle() {
  // The server answers every other method itself.
  switch (ex_.head().method()) {
    case boost::beast::http::verb::get:
      do_GET();
      break;
    case boost::beast::http::verb::post:
      do_POST();
      break;
    default:
      break;
  }
}

void Handler::do_GET() {
  if (std::string_view(ex_.head().target()) != "/status") {
    send_error(404, "Nicht gefunden.");
    return;
  }
  const Identity own = rt_->config->identity();
  const bool paired = rt_->config->has_peers();
  const bool pairing = rt_->pair_codes().available();
  send_json(200, {{"ok", true},
                  {"protocol", PROTOCOL},
                  {"role", std::string(ROLE)},
                  {"platform", std::string(PLATFORM)},
                  {"deviceId", own.device_id},
                  {"name", own.device_name},
                  {"port", announced_port(rt_->options)},
                  {"version", std::string(APP_VERSION)},
                  {"paired", paired},
                  {"pairingAvailable", pairing},
                  {UNPAIR_NOTICE_KEY, true}});
}

void Handler::do_POST() {
  const std::string path = target_path(std::string_view(ex_.head().target()));
  const auto route = std::find_if(std::begin(ROUTES), std::end(ROUTES), [&](const Route& r) { return r.path == path; });
  const Route* found = route == std::end(ROUTES) ? nullptr : &*route;

  // The local routes are answered while receiving is paused, and only to a program on this computer.
  if (found && found->gate == Gate::local) {
    failure_scope(ex_, [&] {
      if (!is_loopback_source(ex_.remote_address()) || !from_a_program(ex_)) {
        send_error(403, "Nur lokal erlaubt.");
        return;
      }
      found->handle(*this, nullptr);
    });
    return;
  }
  if (!rt_->enabled()) {
    send_error(503, "Empfang ist pausiert.");
    return;
  }
  if (found && found->gate == Gate::open) {
    failure_scope(ex_, [&] { found->handle(*this, nullptr); });
    return;
  }
  // Every other path, known or not, needs a paired device's token: a stranger learns no more than 403.
  const auto peer = authenticated_peer();
  if (!peer) {
    if (!ex_.answered()) send_error(403, "Gerät ist nicht gekoppelt.");
    return;
  }
  ex_.mark_trusted();
  failure_scope(ex_, [&] {
    if (found)
      found->handle(*this, &*peer);
    else
      send_error(404, "Nicht gefunden.");
  });
}

void Handler::send_json(unsigned status, const nlohmann::ordered_json& payload) { ex_.send_json(status, payload); }
void Handler::send_error(unsigned status, const std::string& message) {
  send_json(status, {{"ok", false}, {"error", message}});
}

}  // namespace zd
