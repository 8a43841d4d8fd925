#include "desktop/running_instance.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "service/control_secret.h"
#include "service/http_client.h"
#include "storage/files.h"

namespace zd {

namespace {

const char* const LOOPBACK = "127.0.0.1";

// The running instance takes these requests only from the holder of this user's secret. Throws when the
// secret cannot be had; the request is then not sent at all.
std::string signature_for(const std::filesystem::path& settings, std::string_view path, std::string_view body) {
  const std::string secret = load_or_create_control_secret(settings.empty() ? app_data_dir() : settings);
  return local_signature_value(secret, "POST", path, body, system_clock()->wall());
}

// The instance's own message when its answer carries one (German, from our own service); else nothing happens.
void refused_for_no_window(const std::string& body) {
  json data;
  try {
    data = json::parse(body);
  } catch (const std::exception&) {
    return;
  }
  const json* error = data.is_object() ? find_key(data, "error") : nullptr;
  if (error && error->is_string()) throw ShareRefused(error->get<std::string>());
}

}  // namespace

bool forward_share_to_running(const std::vector<std::string>& paths, std::uint16_t port,
                              const std::filesystem::path& settings) {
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
                                {"Connection", "close"},
                                {LOCAL_SIGNATURE_HEADER, signature_for(settings, "/local/enqueue", body)}};
    HttpAnswer answer = http_request(LOOPBACK, port, "POST", "/local/enqueue", headers, body, ENQUEUE_TIMEOUT);
    if (answer.status == 409) refused_for_no_window(answer.body);
    if (answer.status != 200) return false;
    if (answer.body.empty()) return false;  // an empty body is an empty object, which has no `ok`
    json data = json::parse(answer.body);
    if (!data.is_object()) return false;
    const json* ok = find_key(data, "ok");
    return ok && ok->is_boolean() && ok->get<bool>();
  } catch (const ShareRefused&) {
    throw;
  } catch (const std::exception&) {
    return false;  // no secret, no instance, a time-out or a garbled answer: this instance takes the paths itself
  }
}

ShowAnswer request_running_show(std::string& refusal, std::uint16_t port, const std::filesystem::path& settings) {
  try {
    const HeaderList headers = {{"Content-Type", "application/json"},
                                {"Content-Length", "2"},
                                {"Connection", "close"},
                                {LOCAL_SIGNATURE_HEADER, signature_for(settings, "/local/show", {})}};
    HttpAnswer answer = http_request(LOOPBACK, port, "POST", "/local/show", headers, "{}", SHOW_REQUEST_TIMEOUT);
    if (answer.status == 200) return ShowAnswer::shown;
    if (answer.status != 409) return ShowAnswer::unanswered;
    try {
      refused_for_no_window(answer.body);
    } catch (const ShareRefused& refused) {
      refusal = refused.what();
    }
    return ShowAnswer::no_window;
  } catch (const std::exception&) {
    return ShowAnswer::unanswered;  // no secret, nothing listens, or it did not answer in time
  }
}

bool request_running_quit(double timeout, std::uint16_t port, const std::filesystem::path& settings) {
  try {
    // The instance does not read the body of a quit, so the signature covers none.
    const HeaderList headers = {{"Content-Type", "application/json"},
                                {"Content-Length", "2"},
                                {"Connection", "close"},
                                {LOCAL_SIGNATURE_HEADER, signature_for(settings, "/local/quit", {})}};
    HttpAnswer answer = http_request(LOOPBACK, port, "POST", "/local/quit", headers, "{}", QUIT_REQUEST_TIMEOUT);
    if (answer.status != 200) return false;
  } catch (const std::exception&) {
    return false;  // no secret, nothing listens, or it did not answer in time
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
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
