#include <stdexcept>

#include "service/handler.h"
#include "service/runtime.h"

namespace zd {

void Handler::handle_upload(const Peer&) { throw std::logic_error("handle_upload: not built yet"); }
std::string Runtime::send_file(const SeenDevice&, const std::string&, const Progress&) {
  throw std::logic_error("send_file: not built yet");
}

}  // namespace zd
