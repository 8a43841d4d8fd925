#pragma once
// How a Runtime is set up: ports, limits and time-outs that tests move.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/constants.h"

namespace zd {

// The answer of a running instance without a window to files handed over for sending.
inline constexpr const char* NO_WINDOW_FOR_FILES =
    "Zephyrdrop läuft ohne Fenster und nimmt keine Dateien zum Senden an; „zephyrdrop send DATEI…“ sendet sie.";

// Its answer to a second start of the program, which would otherwise show the window.
inline constexpr const char* NO_WINDOW_TO_SHOW =
    "Zephyrdrop läuft ohne Fenster (--headless); es gibt kein Fenster zum Anzeigen.";

struct RuntimeOptions {
  std::uint16_t http_port = HTTP_PORT;                 // tests may move the listener
  std::uint16_t discovery_port = DISCOVERY_PORT;       // where discovery listens
  std::uint16_t discovery_send_port = DISCOVERY_PORT;  // where announcements go; tests listen there
  std::string bind_address = "0.0.0.0";
  double connection_idle_timeout = 60.0;        // a peer that sends nothing for this long is dropped
  double request_head_timeout = 10.0;           // the whole request head must arrive within this time
  double min_body_rate = 1024.0;                // bytes per second on average, after a grace time
  std::size_t max_connections = 256;            // from other hosts, all together
  std::size_t max_connections_per_source = 16;  // from any one other host
  std::size_t loopback_connections = 16;        // this computer's own pool
  int max_wrong_pair_attempts = 10;
  bool has_window = true;  // without one, nothing takes shared files or puts clipboard text on the clipboard
};

// The HTTP port this device announces to others: HTTP_PORT, unless tests moved the listener to a fixed port.
inline std::uint16_t announced_port(const RuntimeOptions& options) {
  return options.http_port != 0 ? options.http_port : HTTP_PORT;
}

}  // namespace zd
