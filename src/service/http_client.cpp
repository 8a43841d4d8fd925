#include "service/http_client.h"

#include <stdexcept>

namespace zd {

struct ClientConnection::Impl {};
ClientConnection::ClientConnection(const std::string&, std::uint16_t, double) {
  throw std::logic_error("ClientConnection: not built yet");
}
ClientConnection::~ClientConnection() = default;
void ClientConnection::send_head(std::string_view, std::string_view, const HeaderList&) {}
void ClientConnection::send_body(std::string_view) {}
HttpAnswer ClientConnection::read_answer() { return {}; }
HttpAnswer http_request(const std::string&, std::uint16_t, std::string_view, std::string_view, const HeaderList&,
                        std::string_view, double) {
  throw std::logic_error("http_request: not built yet");
}

}  // namespace zd
