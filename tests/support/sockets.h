#pragma once
// BSD sockets for tests on both systems: Winsock on Windows, with the few POSIX names the tests use.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no SIGPIPE
#endif
#define SHUT_WR SD_SEND
#define SHUT_RD SD_RECEIVE
#define SHUT_RDWR SD_BOTH
#define SOCK_CLOEXEC 0  // Windows sockets are not inherited unless asked for

namespace zd::test {
// Winsock needs starting before the first socket; Asio does it too, but tests may open one first.
inline const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
inline int close_socket(std::intptr_t fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int poll(pollfd* fds, unsigned long count, int timeout) { return ::WSAPoll(fds, count, timeout); }
inline int accept_cloexec(std::intptr_t fd) {
  return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr));
}
}  // namespace zd::test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zd::test {
inline int close_socket(int fd) { return ::close(fd); }
inline int accept_cloexec(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
using ::poll;
}  // namespace zd::test
#endif
