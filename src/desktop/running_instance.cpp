#include "desktop/running_instance.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/http_client.h"

namespace zd {

namespace {
const char* const LOOPBACK = "127.0.0.1";
}  // namespace

bool forward_share_to_running(const std::vector<std::string>& paths, std::uint16_t port) {
  if (paths.empty()) return false;
  // A path that is not UTF-8 cannot travel in JSON unchanged; replacing its bytes would hand the running
  // instance a different file, so this instance keeps the paths itself.
  for (const auto& path : paths)
    if (!is_valid_utf8(path)) return false;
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
