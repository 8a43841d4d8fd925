// Raw request bytes -> the server's head parser -> the routes. Whatever the bytes, the handling answers
// exactly once with a JSON object that has `ok` first, and a failed answer has exactly `ok` and `error` (the
// command line's own control route adds `kind`, which its exit codes are made from).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "service/control.h"
#include "service/handler.h"
#include "support/fake_exchange.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& svc = zd::fuzz::service();
  if (size < 1) return 0;
  // The first byte picks the source address and how the body is handed out; the rest is the request.
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // The server's head parser with the server's settings.
  http::request_parser<http::empty_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  const std::size_t used = parser.put(boost::asio::buffer(bytes), error);
  if (!parser.is_header_done()) return 0;
  const auto method = parser.get().method();
  if (method != http::verb::get && method != http::verb::post) return 0;

  static const char* const sources[] = {"127.0.0.1", "10.77.0.2", "192.168.1.20", "169.254.3.4"};
  zd::test::FakeExchange exchange("GET", "/", bytes.substr(used), sources[control & 3]);
  exchange.piece = 1 + ((control >> 2) & 0x3f) * 97;
  // The parsed head replaces the placeholder one.
  const_cast<zd::RequestHead&>(exchange.head()) = parser.release();
  const bool control_route = exchange.head().target() == zd::CONTROL_PATH;

  try {
    zd::Handler(svc.runtime, exchange).handle();
  } catch (const std::exception&) {
    // The server ends the connection then; what counts is what was answered before.
  }
  if (exchange.answered()) {
    const auto& answer = exchange.answer();
    if (!answer.is_object() || answer.empty() || answer.begin().key() != "ok" || !answer.begin().value().is_boolean())
      zd::fuzz::fail("answer without a leading boolean ok: " + answer.dump());
    const bool ok = answer.begin().value().get<bool>();
    if (ok != (exchange.status() == 200)) zd::fuzz::fail("ok and status disagree");
    const std::size_t keys = control_route && answer.contains("kind") && answer["kind"].is_string() ? 3 : 2;
    if (!ok && (answer.size() != keys || !answer.contains("error") || !answer["error"].is_string()))
      zd::fuzz::fail("a failure answer is not exactly ok and error: " + answer.dump());
  }
  svc.reset();
  return 0;
}
