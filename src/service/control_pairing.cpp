/*
 * Answers local pairing requests signed by this user's own program: on CODE_PATH it reports or
 * renews this device's pairing code, on another path it pairs with a target device.
 * handle_local_pairing takes the signature header first, then the raw body, then checks one
 * against the other, and parses JSON only after that. A target is either an address, which is
 * probed directly, or an id or name looked up in the registry. Bad input and failed connections
 * travel as CommandError up to pair_by_target, which turns them into answers with a kind.
 */
#include "service/control_pairing.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common/json_text.h"
#include "service/control.h"
#include "service/handler.h"
#include "service/http_server.h"
#include "service/netaddr.h"
#include "service/runtime.h"

namespace zd {

namespace {

// Largest accepted body in bytes, inclusive; checked against the announced length before the
// buffer is allocated.
constexpr std::int64_t MAX_BODY = 65536;
const char* const NOT_PRIVATE = "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123.";

json failure(const std::string& message, const std::string& kind) {
  return {{"ok", false}, {"error", message}, {"kind", kind}};
}

// Dotted decimal, strictly as the pairing dialog reads it: four parts of one to three digits, no leading zero.
std::optional<std::uint32_t> strict_ipv4(const std::string& text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Catches "1..2" and a trailing dot as empty parts, and guarantees that stoi below sees one to
    // three digits, so it cannot throw.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return {};
    if (part.size() > 1 && part.front() == '0') return {};
    const int value = std::stoi(part);
    if (value > 255) return {};
    address = (address << 8) | static_cast<std::uint32_t>(value);
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return {};
  return address;
}

// A device that the registry lists (heard on the network, or paired): its id, else its name exactly, else its
// name without regard to ASCII case. Pairing a paired device again renews its token, as in the dialog.
SeenDevice device_named(Runtime& runtime, const std::string& target) {
  const std::vector<SeenDevice> known = runtime.registry().visible_devices();
  // Ids go first, so a device that carries another's id as its name cannot take its place.
  for (const SeenDevice& device : known)
    if (device.device_id == target) return device;
  // The exact pass must come first: with "Laptop" and "laptop" listed, the target "Laptop" finds
  // one device, while "LAPTOP" finds none exactly, then both, and is refused as ambiguous. The
  // plus signs turn both lambdas into plain function pointers, so that the list has one element
  // type.
  for (const auto& same : {+[](const std::string&a, const std::string&b) { return a == b; },
                           +[](const std::string&a, const std::string&b) { return equal_ignoring_ascii_case(a, b); }}) {
    std::vector<SeenDevice> named;
    for (const SeenDevice& device : known)
      if (same(device.name, target)) named.push_back(device);
    if (named.size() == 1) return named.front();
    if (named.size() > 1)
      throw CommandError(
          "Mehrere Geräte heißen „" + target + "“; nenne eines mit seiner ID: " + choices_of(named) + ".",
          control_kind::TARGET);
  }
  throw CommandError("Kein Gerät „" + target +
                         "“ im Netz gesehen. Nenne seine Adresse (z. B. 192.168.178.123), wie „IP direkt“ im Fenster.",
                     control_kind::TARGET);
}

json pair_or_throw(Runtime& runtime, const std::string& target, const std::string& typed_code) {
  // As in the dialog: the device is checked before the code.
  const std::optional<PairAddress> address = pair_address(target);
  std::optional<SeenDevice> device;
  if (!address) device = device_named(runtime, target);
  // Checked before the probe below, so a mistyped code ends the command without a connection to
  // the given address.
  const std::string code = pair_code_digits(typed_code);
  if (address) {
    try {
      device = runtime.client().probe_status(address->ip, address->port, SEARCH_BY_ADDRESS_TIMEOUT);
    } catch (const std::exception& error) {
      throw CommandError(std::string("Direkte Verbindung fehlgeschlagen: ") + error.what(), control_kind::UNREACHABLE);
    }
  }
  Peer peer;
  try {
    // `device` is set here: the lookup and the probe either fill it or throw.
    peer = runtime.client().pair(*device, code);
  } catch (const std::exception& error) {
    throw CommandError(std::string("Kopplung fehlgeschlagen: ") + error.what(), control_kind::FAILED);
  }
  // A running window reacts as after its own dialog: status line, activity log, the workspace.
  runtime.events->post(ev::PairDone{peer.name});
  return {{"ok", true}, {"device", {{"id", peer.device_id}, {"name", peer.name}}}};
}

// The raw body (its signature covers exactly these bytes), or nothing when it is not a plain sized body.
std::optional<std::string> read_plain_body(Exchange& exchange) {
  BodyFraming framing;
  try {
    framing = body_framing(exchange);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  // Without a length known in advance the limit could not be enforced before reading, so chunked
  // bodies are refused too.
  if (framing.chunked || !framing.length || *framing.length > MAX_BODY) return std::nullopt;
  std::string body(static_cast<std::size_t>(*framing.length), '\0');
  std::size_t have = 0;
  // One read may deliver only part of the body; zero bytes before the end means that it was cut
  // short.
  while (have < body.size()) {
    const std::size_t n = exchange.read_some(body.data() + have, body.size() - have);
    if (n == 0) return std::nullopt;
    have += n;
  }
  return body;
}

}  // namespace

// Text made only of digits, dots and colons counts as an address and throws when it is malformed;
// anything else returns nothing and is treated as an id or name. So "192.168.1" is an error, and a
// device named "2024" cannot be chosen by that name.
std::optional<PairAddress> pair_address(const std::string& target) {
  if (target.empty() || target.find_first_not_of("0123456789.:") != std::string::npos) return std::nullopt;
  const std::size_t colon = target.find(':');
  PairAddress address{target.substr(0, colon), HTTP_PORT};
  const std::optional<std::uint32_t> ip = strict_ipv4(address.ip);
  if (!ip || !is_private_ipv4(*ip)) throw CommandError(NOT_PRIVATE, control_kind::USAGE);
  if (colon != std::string::npos) {
    const std::string port = target.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(port) : 0;
    if (value < 1 || value > 65535) throw CommandError("Ungültiger Port „" + port + "“.", control_kind::USAGE);
    address.port = value;
  }
  return address;
}

// Drops everything but ASCII digits, so "123 456" and "123-456" both give "123456". The code stays
// text, which keeps leading zeros.
std::string pair_code_digits(const std::string& typed) {
  std::string code;
  for (char c : typed)
    if (c >= '0' && c <= '9') code += c;
  if (code.size() != 6) throw CommandError("Gib den sechsstelligen Code des Zielgeräts ein.", control_kind::USAGE);
  return code;
}

json own_code_answer(Runtime& runtime, bool renew) {
  // Renewed before the state is read, so that the answer shows the new code.
  if (renew) runtime.pair_codes().renew();
  const PairCodeBook::State state = runtime.pair_codes().current();
  const bool available = runtime.pair_codes().available();
  // The book locks a code by letting it run out at once; the guesses tell the two apart.
  const bool locked = !available && runtime.pair_codes().wrong_attempts() >= runtime.options.max_wrong_pair_attempts;
  // Clamped at 0 for a code that has run out; the cast below cuts fractions, so 59.9 is reported
  // as 59.
  const double left = std::max(0.0, state.expires - runtime.clock->wall());
  return {{"ok", true},
          {"code", state.code},
          {"expires", state.expires},
          {"seconds_left", static_cast<std::int64_t>(left)},
          {"locked", locked},
          {"expired", !available && !locked}};
}

// Turns exceptions into answers. CommandError is caught first because it is a std::exception
// itself, and the general handler would replace its kind with FAILED.
json pair_by_target(Runtime& runtime, const std::string& target, const std::string& code) {
  try {
    return pair_or_throw(runtime, target, code);
  } catch (const CommandError& error) {
    return failure(error.what(), error.kind);
  } catch (const std::exception& error) {
    return failure(error.what(), control_kind::FAILED);
  }
}

void handle_local_pairing(const std::shared_ptr<Runtime>& runtime, Exchange& exchange, const std::string& path) {
  const std::optional<LocalSignature> signature = local_signature(exchange);
  // The body is read only when the header is well formed.
  const std::optional<std::string> body = signature ? read_plain_body(exchange) : std::nullopt;
  bool owner = false;
  try {
    // The signature covers path and body, so one made for the code route does not fit the pairing
    // route.
    owner = signature && body && signed_by_owner(*runtime, *signature, "POST", path, *body);
  } catch (const std::exception& error) {
    // Signed, but its nonce cannot be written down: the owner gets the cause.
    exchange.send_json(503, failure(error.what(), control_kind::FAILED));
    return;
  }
  if (!owner) {
    // Word for word the refusal of /local/enqueue.
    exchange.send_json(403, {{"ok", false}, {"error", CONTROL_REFUSED}});
    return;
  }
  // Parsing without exceptions: malformed JSON yields a discarded value, which is not an object
  // and gets the usage error below.
  const json request = json::parse(*body, nullptr, false);
  json answer;
  if (!request.is_object()) {
    answer = failure("Ungültige Anfrage.", control_kind::USAGE);
  } else if (path == CODE_PATH) {
    const json* renew = find_key(request, "new");
    // Only a JSON true renews; a missing "new", 1 or "true" just shows the current code.
    answer = own_code_answer(*runtime, renew != nullptr && renew->is_boolean() && renew->get<bool>());
  } else {
    const json* target = find_key(request, "target");
    const json* code = find_key(request, "code");
    if (target == nullptr || !target->is_string() || code == nullptr || !code->is_string())
      answer = failure("„target“ und „code“ müssen Texte sein.", control_kind::USAGE);
    else
      answer = pair_by_target(*runtime, target->get<std::string>(), code->get<std::string>());
  }
  // Added to failures as well, and bound to this request's nonce, so the caller can tell that the
  // answer belongs to its own request.
  answer["proof"] =
      control_signature(runtime->control().secret().value_or(std::string()), control_proof_text(signature->nonce));
  // Failures share status 400; "kind" tells them apart.
  exchange.send_json(answer.value("ok", false) ? 200 : 400, answer);
}

}  // namespace zd
