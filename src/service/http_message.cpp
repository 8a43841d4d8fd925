#include "service/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "common/constants.h"
#include "common/json_text.h"

namespace zd {
namespace httpd {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string reason_of(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// Framing fields are handed to the routes as they were sent: Beast would refuse some of them (a
// Content-Length that is not a number, one next to a chunked coding) with its own answer before any route could
// give the one the route owes. Each connection carries exactly one request and the routes read the body
// themselves, so nothing depends on Beast's view of the framing. The two names are disguised for the parser
// (same length, first letter replaced) and restored afterwards.
constexpr std::string_view FRAMING_NAMES[] = {"content-length:", "transfer-encoding:"};
constexpr char DISGUISE = '~';

// A framing name without its first letter and its colon: what follows the disguise.
constexpr std::string_view bare(std::string_view name) { return name.substr(1, name.size() - 2); }

bool starts_with_ci(const char* at, const char* end, std::string_view prefix) {
  if (static_cast<std::size_t>(end - at) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(at[i])) != prefix[i]) return false;
  return true;
}

// Renames the framing fields in a complete head [begin, end). False when the head already holds a field with
// a disguised name, which would then be taken for a framing field.
bool disguise_framing(char* begin, char* end) {
  for (char* line = begin; line < end;) {
    for (std::string_view name : FRAMING_NAMES) {
      if (starts_with_ci(line, end, name)) {
        *line = DISGUISE;
      } else if (line < end && *line == DISGUISE && starts_with_ci(line + 1, end, name.substr(1))) {
        return false;
      }
    }
    const auto crlf = std::string_view(line, static_cast<std::size_t>(end - line)).find("\r\n");
    if (crlf == std::string_view::npos) break;
    line += crlf + 2;
  }
  return true;
}

// Gives the disguised fields their names back: Transfer-Encoding fields are joined into one list (as HTTP
// allows for list fields); several Content-Length fields must agree. False when they do not.
bool restore_framing(RequestHead& head) {
  std::vector<std::string> lengths, codings;
  for (auto it = head.begin(); it != head.end();) {
    const std::string name(it->name_string());
    const bool disguised = !name.empty() && name[0] == DISGUISE;
    if (disguised && iequals(std::string_view(name).substr(1), bare(FRAMING_NAMES[0]))) {
      lengths.emplace_back(it->value());
      it = head.erase(it);
    } else if (disguised && iequals(std::string_view(name).substr(1), bare(FRAMING_NAMES[1]))) {
      codings.emplace_back(it->value());
      it = head.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& length : lengths)
    if (length != lengths.front()) return false;
  if (!lengths.empty()) head.set(http::field::content_length, lengths.front());
  if (!codings.empty()) {
    std::string joined;
    for (const auto& coding : codings) joined += (joined.empty() ? "" : ", ") + coding;
    head.set(http::field::transfer_encoding, joined);
  }
  return true;
}

}  // namespace

std::string server_header() { return std::string(APP_NAME) + "/" + std::string(APP_VERSION); }

std::string plain_answer_bytes(unsigned status) {
  std::string reason = reason_of(status);
  const char* text = status == 400   ? "Ungültige Anfrage."
                     : status == 501 ? "Diese Anfragemethode wird nicht unterstützt."
                                     : nullptr;
  std::string body = (text ? std::string(text) : std::to_string(status) + " " + reason) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Server: " + server_header() + "\r\n";
  out += "Date: " + http_date_now() + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

HeadRead read_request_head(beast::flat_buffer& buffer, RequestHead& head, const std::function<bool()>& read_more) {
  http::request_parser<http::empty_body> parser;
  // Each route applies its own body limit; the parser must not refuse a large Content-Length.
  parser.body_limit(boost::none);
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      auto* data = static_cast<char*>(buffer.data().data());
      const auto head_end = std::string_view(data, buffer.size()).find("\r\n\r\n");
      if (head_end != std::string_view::npos && !disguise_framing(data, data + head_end)) return HeadRead::bad;
      boost::system::error_code error;
      auto used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (parser.is_header_done()) break;
      if (error && error != http::error::need_more) return HeadRead::bad;
      if (!error && used > 0) continue;
    }
    if (!read_more()) return HeadRead::gone;
  }
  head = parser.release();
  return restore_framing(head) ? HeadRead::complete : HeadRead::bad;
}

}  // namespace httpd

using httpd::reason_of;
using httpd::server_header;

std::string json_answer_bytes(unsigned status, const nlohmann::ordered_json& payload, std::string_view date) {
  std::string body = dump_spaced(payload);
  std::string out;
  out.reserve(body.size() + 256);
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  out += "Server: " + server_header() + "\r\n";
  out += "Date: ";
  out += date;
  out += "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string http_date_now() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace zd
