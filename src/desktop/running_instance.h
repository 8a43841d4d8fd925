#pragma once
// Requests to an instance that already runs, over its loopback-only endpoints on 127.0.0.1, signed with this
// user's control secret (control_secret.h), without which the instance refuses them.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"

namespace zd {

inline constexpr double ENQUEUE_TIMEOUT = 1.2;

struct ShareRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline constexpr double QUIT_REQUEST_TIMEOUT = 0.7;
inline constexpr double GONE_PROBE_TIMEOUT = 0.18;
inline constexpr double GONE_PROBE_PAUSE = 0.05;

// Hands the paths, exactly as given, to the running instance's send list. True only when it answered 200 with
// `ok` true; false without any request when `paths` is empty or the secret cannot be had, and on every failure
// on the way, except one: an instance that runs without a window refuses the paths (409 with its message),
// and then ShareRefused carries that message, since starting a window beside it would end silently.
// `settings`: the settings folder that holds the secret; empty for this user's own.
bool forward_share_to_running(const std::vector<std::string>& paths, std::uint16_t port = HTTP_PORT,
                              const std::filesystem::path& settings = {});

// What the running instance answered to a second start.
enum class ShowAnswer {
  shown,      // it shows and raises its window
  no_window,  // it runs without one; `refusal` holds its message
  unanswered  // nothing usable answered: no secret, no instance, an older one or a time-out
};
inline constexpr double SHOW_REQUEST_TIMEOUT = 1.2;
// Asks the running instance to show and raise its window. `refusal` receives the instance's message when it has
// no window.
ShowAnswer request_running_show(std::string& refusal, std::uint16_t port = HTTP_PORT,
                                const std::filesystem::path& settings = {});

// Asks the running instance to quit, then watches /status until it stops answering or `timeout` seconds
// have passed. True when it went away.
bool request_running_quit(double timeout = 2.0, std::uint16_t port = HTTP_PORT,
                          const std::filesystem::path& settings = {});

}  // namespace zd
