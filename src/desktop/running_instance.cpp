#include "desktop/running_instance.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/json_text.h"
#include "service/http_client.h"

namespace zd {

namespace {
const char* const LOOPBACK = "127.0.0.1";

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}
}  // namespace

bool forward_share_to_running(const std::vector<std::string>& paths, std::uint16_t port) {
  if (paths.empty()) return false;
  // A path that is not UTF-8 cannot travel in JSON unchanged; replacing its bytes would hand the running
  // instance a different file, so this instance keeps the paths itself.
  for (const auto& path : paths)
    if (!valid_utf8(path)) return false;
  try {
    json payload = json::object();
    payload["paths"] = paths;
    const std::string body = dump_spaced(payload);
    const HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"},
                                {"Content-Length", std::to_string(body.size())},
                                {"Connection", "close"}};
    HttpAnswer answer = http_request(LOOPBACK, port, "POST", "/local/enqueue", headers, body, ENQUEUE_TIMEOUT);
    if (answer.status != 200) return false;
    if (answer.body.empty()) return false;  // an empty body is an empty object, which has no `ok`
    json data = json::parse(answer.body);
    if (!data.is_object()) return false;
    const json* ok = find_key(data, "ok");
    return ok && ok->is_boolean() && ok->get<bool>();
  } catch (const std::exception&) {
    return false;  // no instance, a time-out or a garbled answer: this instance takes the paths itself
  }
}

bool request_running_quit(double timeout, std::uint16_t port) {
  try {
    const HeaderList headers = {
        {"Content-Type", "application/json"}, {"Content-Length", "2"}, {"Connection", "close"}};
    HttpAnswer answer = http_request(LOOPBACK, port, "POST", "/local/quit", headers, "{}", QUIT_REQUEST_TIMEOUT);
    if (answer.status != 200) return false;
  } catch (const std::exception&) {
    return false;  // nothing listens, or it did not answer in time
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timeout));
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      HttpAnswer status =
          http_request(LOOPBACK, port, "GET", "/status", {{"Connection", "close"}}, "", GONE_PROBE_TIMEOUT);
      if (status.status != 200) return true;
    } catch (const std::exception&) {
      return true;  // refused or silent: it is gone
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(GONE_PROBE_PAUSE));
  }
  return false;
}

}  // namespace zd
