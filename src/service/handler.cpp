#include "service/handler.h"

#include <stdexcept>

#include "service/runtime.h"

namespace zd {

nlohmann::ordered_json read_json(Exchange&, std::int64_t) { throw std::logic_error("read_json: not built yet"); }
Handler::Handler(std::shared_ptr<Runtime> runtime, Exchange& exchange) : rt_(std::move(runtime)), ex_(exchange) {}
void Handler::handle() {}
void Handler::do_GET() {}
void Handler::do_POST() {}
void Handler::send_json(unsigned status, const nlohmann::ordered_json& payload) { ex_.send_json(status, payload); }
void Handler::send_error(unsigned status, const std::string& message) {
  send_json(status, {{"ok", false}, {"error", message}});
}

}  // namespace zd
