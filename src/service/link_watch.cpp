#include "service/link_watch.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace zd {
namespace {

#ifdef _WIN32
using Native = SOCKET;
using OptionValue = const char*;
#else
using Native = int;
using OptionValue = const void*;
#endif

void set_int(Native s, int level, int name, int value) {
  // A refused option leaves the connection as it was; its own time-outs still end it.
  static_cast<void>(::setsockopt(s, level, name, reinterpret_cast<OptionValue>(&value), sizeof value));
}

// Probes to a peer that went away are unanswered, so the user time-out (or the probe count where there is none)
// ends the connection some LINK_TIMEOUT seconds after the last sign of it.
constexpr int LINK_PROBES = static_cast<int>(LINK_TIMEOUT - LINK_IDLE_SECONDS) / LINK_PROBE_INTERVAL;

}  // namespace

#ifdef _WIN32
void watch_link(std::uintptr_t socket) {
  const auto s = static_cast<Native>(socket);
  set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Idle time and interval in one call, which every Windows knows; the probe count and the retransmission limit
  // exist since Windows 10 1709 (values of the Windows SDK, which the MinGW headers lack) and are refused before.
  tcp_keepalive values{1, LINK_IDLE_SECONDS * 1000, LINK_PROBE_INTERVAL * 1000};
  DWORD returned = 0;
  static_cast<void>(::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr));
  constexpr int KEEPCNT = 16, MAXRT = 5;
  set_int(s, IPPROTO_TCP, KEEPCNT, LINK_PROBES);
  set_int(s, IPPROTO_TCP, MAXRT, static_cast<int>(LINK_TIMEOUT));
}
#else
void watch_link(std::uintptr_t socket) {
  const auto s = static_cast<Native>(socket);
  set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
  set_int(s, IPPROTO_TCP, TCP_KEEPIDLE, LINK_IDLE_SECONDS);
#endif
#ifdef TCP_KEEPINTVL
  set_int(s, IPPROTO_TCP, TCP_KEEPINTVL, LINK_PROBE_INTERVAL);
#endif
#ifdef TCP_KEEPCNT
  set_int(s, IPPROTO_TCP, TCP_KEEPCNT, LINK_PROBES);
#endif
#ifdef TCP_USER_TIMEOUT
  set_int(s, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(LINK_TIMEOUT * 1000));
#endif
}
#endif

}  // namespace zd
