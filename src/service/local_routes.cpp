// The routes for programs on this computer (the table in handler.cpp lets only those through): /local/quit,
// /local/control, /local/enqueue and /local/show. They take only requests signed with this user's secret (control.h):
// any other user of this computer could otherwise end the instance, take over its port and receive what paired devices
// send.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "service/control.h"
#include "service/control_pairing.h"
#include "service/handler.h"
#include "service/runtime.h"

namespace zd {
namespace {

constexpr const char* QUIT_PATH = "/local/quit";
constexpr const char* ENQUEUE_PATH = "/local/enqueue";
constexpr const char* SHOW_PATH = "/local/show";

// Passes an exchange through and keeps the body bytes that the route reads, so that a signature over them can be
// checked after a reader that takes them itself.
class BodyTap final : public Exchange {
 public:
  explicit BodyTap(Exchange& inner) : inner_(inner) {}
  const RequestHead& head() const override { return inner_.head(); }
  std::string remote_address() const override { return inner_.remote_address(); }
  std::uint16_t local_port() const override { return inner_.local_port(); }
  std::size_t read_some(char* buffer, std::size_t size) override {
    const std::size_t n = inner_.read_some(buffer, size);
    bytes_.append(buffer, n);
    return n;
  }
  void send_json(unsigned status, const nlohmann::ordered_json& payload) override { inner_.send_json(status, payload); }
  bool answered() const override { return inner_.answered(); }
  // Whether the whole declared body has been read.
  bool read_whole() const {
    const auto header = inner_.header("Content-Length");
    const std::optional<std::int64_t> length = header ? parse_whole_number(*header) : std::nullopt;
    return length && *length == static_cast<std::int64_t>(bytes_.size());
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Exchange& inner_;
  std::string bytes_;
};

}  // namespace

void Handler::handle_quit() {
  // The body is not read, so the signature covers none.
  const auto signature = local_signature(ex_);
  if (!signature || !signed_by_owner(*rt_, *signature, "POST", QUIT_PATH, {})) {
    send_error(403, CONTROL_REFUSED);
    return;
  }
  send_json(200, {{"ok", true}, {"message", "Zephyrdrop wird beendet."}});
  rt_->events->post(ev::ExternalQuit{});
}

void Handler::handle_show() {
  // Like a quit, the body is not read and the signature covers none.
  const auto signature = local_signature(ex_);
  if (!signature || !signed_by_owner(*rt_, *signature, "POST", SHOW_PATH, {})) {
    send_error(403, CONTROL_REFUSED);
    return;
  }
  if (!rt_->options.has_window) {
    send_error(409, NO_WINDOW_TO_SHOW);
    return;
  }
  send_json(200, {{"ok", true}});
  rt_->events->post(ev::ExternalShow{});
}

void Handler::handle_local_control() { handle_control(rt_, ex_); }

void Handler::handle_local_code() { handle_local_pairing(rt_, ex_, CODE_PATH); }

void Handler::handle_local_pair() { handle_local_pairing(rt_, ex_, PAIR_PATH); }

void Handler::handle_enqueue() {
  const auto signature = local_signature(ex_);
  if (!signature) {
    send_error(403, CONTROL_REFUSED);
    return;
  }
  BodyTap tap(ex_);
  std::optional<nlohmann::ordered_json> read;
  std::exception_ptr unreadable;
  try {
    read = read_json(tap, 524288);
  } catch (const std::exception&) {
    unreadable = std::current_exception();
  }
  // A body that was not read whole (too large, cut short) cannot be checked; it fails as it is, nothing done.
  if ((!unreadable || tap.read_whole()) && !signed_by_owner(*rt_, *signature, "POST", ENQUEUE_PATH, tap.bytes())) {
    send_error(403, CONTROL_REFUSED);
    return;
  }
  if (unreadable) std::rethrow_exception(unreadable);
  if (!rt_->options.has_window) {
    send_error(409, NO_WINDOW_FOR_FILES);
    return;
  }
  const auto& body = *read;
  const auto paths = body.find("paths");
  if (paths == body.end() || !paths->is_array()) throw std::runtime_error("Dateiliste fehlt.");
  std::vector<std::string> kept;
  for (const auto& element : *paths)
    if (element.is_string()) kept.push_back(element.get<std::string>());
  const auto count = kept.size();
  rt_->events->post(ev::ExternalFiles{std::move(kept)});
  send_json(200, {{"ok", true}, {"count", count}});
}

}  // namespace zd
