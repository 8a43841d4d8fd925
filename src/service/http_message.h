#pragma once
// The HTTP messages of the server: the request head as the routes get it (its framing fields untouched by the
// parser) and the bytes of the answers the server itself writes.
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "service/http_server.h"

namespace zd::httpd {

std::string server_header();
// A short plain-text answer of the HTTP layer itself (bad request, unsupported method). Its text may reach a
// user (a client shows a body that is not JSON as the failure), so it is German; the status line stays standard.
std::string plain_answer_bytes(unsigned status);
bool iequals(std::string_view a, std::string_view b);

enum class HeadRead {
  complete,
  bad,   // unparsable: to be answered 400
  gone,  // the peer went away or stayed too long (read_more said so)
};
// Parses the request head from `buffer`, calling `read_more` whenever more bytes must come into it (false: no
// more come). What follows the head stays in `buffer`.
HeadRead read_request_head(boost::beast::flat_buffer& buffer, RequestHead& head,
                           const std::function<bool()>& read_more);

}  // namespace zd::httpd
