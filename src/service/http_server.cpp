#include "service/http_server.h"

#include <stdexcept>

namespace zd {

std::optional<std::string> Exchange::header(std::string_view name) const {
  auto it = head().find(boost::beast::string_view(name.data(), name.size()));
  if (it == head().end()) return std::nullopt;
  return std::string(it->value());
}
std::string json_answer_bytes(unsigned, const nlohmann::ordered_json&, std::string_view) { return {}; }
std::string http_date_now() { return {}; }
struct HttpServer::Impl {};
std::shared_ptr<HttpServer> HttpServer::open(const HttpServerOptions&, Route) {
  throw std::logic_error("HttpServer: not built yet");
}
HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;
void HttpServer::serve_forever() {}
void HttpServer::shutdown() {}
void HttpServer::close() {}
std::uint16_t HttpServer::port() const { return 0; }
std::size_t HttpServer::active_connections() const { return 0; }

}  // namespace zd
