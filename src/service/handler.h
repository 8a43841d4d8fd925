#pragma once
// The request handling: the route table, its gates and the endpoints, as a function of one Exchange.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/records.h"
#include "service/http_server.h"

namespace zd {

class IncomingEnd;
class Runtime;
struct UploadCheck;

// A failure whose message is meant for the user; routes answer it with 400.
// (Any std::exception inside a failure scope is answered the same way.)

// How a request says where its body ends, read strictly: Transfer-Encoding exactly "chunked" (in any case,
// blanks around it), Content-Length decimal digits only (blanks around them). Another coding, or a number in
// another form (a sign, an underscore), fails with a message for a 400: a reader in front of us (a proxy) may
// take a lenient form otherwise than we would. A Content-Length that is no number at all counts as missing.
struct BodyFraming {
  bool chunked = false;
  // Saturates at the largest value beyond 64 bits; every route refuses that as too large.
  std::optional<std::int64_t> length;
};
BodyFraming body_framing(const Exchange& exchange);

// Reads the body as one JSON object of at most `maximum` bytes.
nlohmann::ordered_json read_json(Exchange& exchange, std::int64_t maximum = 1052672);

class Handler {
 public:
  Handler(std::shared_ptr<Runtime> runtime, Exchange& exchange);
  // Handles the one request of the connection.
  void handle();

  void do_GET();
  // Looks the path up in the route table (handler.cpp) and lets the request through its gate.
  void do_POST();
  std::optional<Peer> authenticated_peer();
  // The local routes (local_routes.cpp); do_POST lets only programs on this computer reach them.
  void handle_quit();
  void handle_local_control();
  void handle_local_code();
  void handle_local_pair();
  void handle_enqueue();
  void handle_show();
  void handle_pair();
  // The code-keyed pairing between desktops (pairing_pake.cpp).
  void handle_pake_start();
  void handle_pake_confirm();
  void handle_ping(const Peer& peer);
  void handle_clipboard(const Peer& peer);
  void handle_upload(const Peer& peer);
  void handle_upload_offer(const Peer& peer);
  void handle_unpair(const Peer& peer);

 private:
  void receive_body(const Peer& peer, bool chunked, std::int64_t length, const UploadCheck& check,
                    std::optional<IncomingEnd>& incoming);
  void send_json(unsigned status, const nlohmann::ordered_json& payload);
  void send_error(unsigned status, const std::string& message);
  std::shared_ptr<Runtime> rt_;
  Exchange& ex_;
};

}  // namespace zd
