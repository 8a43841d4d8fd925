#pragma once
// A connection whose other end vanished (cable pulled, device switched off) shows no error on its own: a
// sender's bytes go unacknowledged and a receiver hears nothing, each for as long as its own time-outs allow.
// The system is told to watch the link instead: unacknowledged bytes for LINK_TIMEOUT seconds, or a silent
// peer that no longer answers keep-alive probes, end the connection with an error. A slow link that still
// moves is never cut, whatever its rate.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zd {

inline constexpr double LINK_TIMEOUT = 12.0;
// A silent peer is probed after this many seconds, and then every LINK_PROBE_INTERVAL seconds.
inline constexpr int LINK_IDLE_SECONDS = 4;
inline constexpr int LINK_PROBE_INTERVAL = 2;

// `socket` is the native descriptor (a SOCKET on Windows). Best effort: where the system lacks an option the
// connection keeps its other time-outs.
void watch_link(std::uintptr_t socket);

// A connection that broke or went silent after it was made: the other end was there, the link to it went.
// Carries the German text of what happened; the layers above say it in the user's terms.
class ConnectionLost : public std::runtime_error {
 public:
  explicit ConnectionLost(const std::string& text, bool silent = false) : std::runtime_error(text), silent_(silent) {}
  // The other end stopped answering (a time-out), rather than closing or resetting the connection.
  bool silent() const { return silent_; }

 private:
  bool silent_;
};

}  // namespace zd
