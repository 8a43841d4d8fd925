#include <stdexcept>

#include "service/handler.h"
#include "service/runtime.h"

namespace zd {

json Runtime::_post_json(const SeenDevice&, const std::string&, const json&, double) {
  throw std::logic_error("_post_json: not built yet");
}
std::int64_t Runtime::send_ping(const SeenDevice&) { throw std::logic_error("send_ping: not built yet"); }
bool Runtime::send_clipboard(const SeenDevice&, const std::string&, bool) {
  throw std::logic_error("send_clipboard: not built yet");
}
void Handler::handle_ping(const Peer&) { throw std::logic_error("handle_ping: not built yet"); }
void Handler::handle_clipboard(const Peer&) { throw std::logic_error("handle_clipboard: not built yet"); }

}  // namespace zd
