/*
 * Relays TCP connections to a fixed target while a test decides when bytes stop flowing or
 * connections end. The constructor binds the listener and starts an acceptor thread, which gives
 * each client a relay thread with its own connection to the target. The test steers these threads
 * only through atomics: relays look at the limit, the cut generation and the stop flag on each
 * round of their poll loop, and report back through the holding count and the largest amount
 * passed. The destructor sets the stop flag and joins every thread.
 */
#pragma once
// A TCP relay on loopback that can stop passing a client's bytes on after a given amount: the client's writes
// then block as on a slow network, for as long as a test needs, and no clock decides when.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace zd::test {

class HoldingProxy {
 public:
  // Listens on `listen_ip`:`listen_port` (0: any free port) and relays to `target_ip`:`target_port`.
  HoldingProxy(const std::string& listen_ip, std::uint16_t listen_port, std::string target_ip,
               std::uint16_t target_port)
      : target_ip_(std::move(target_ip)), target_port_(target_port) {
    listener_ = open_socket();
    const int on = 1;
    ::setsockopt(native(listener_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listen_port);
    ::inet_pton(AF_INET, listen_ip.c_str(), &address.sin_addr);
    if (::bind(native(listener_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(native(listener_), 16) != 0)
      throw std::runtime_error("proxy cannot listen");
    // With port 0 the system picks the port at bind, so the real number has to be asked for
    // afterwards.
    socklen_t length = sizeof address;
    ::getsockname(native(listener_), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: the loop needs a listening socket, and a throw further up must not leave a
    // thread that nobody joined.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingProxy() {
    // Set before the listener is shut down, so that the failing accept makes the loop return
    // instead of trying again.
    stopping_ = true;
    ::shutdown(native(listener_), SHUT_RDWR);
#ifdef _WIN32
    close_socket(listener_);  // Winsock's accept does not return on a shutdown, only on a close
#endif
    // The acceptor is the only thread that adds to relays_, so it has to end before that vector is
    // walked.
    acceptor_.join();
    for (std::thread& relay : relays_) relay.join();
#ifndef _WIN32
    // Closed only after the join, so the descriptor number cannot be given to another socket while
    // accept still uses it.
    close_socket(listener_);
#endif
  }
  // The threads keep this object's address, so it must be neither copied nor moved.
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Each connection passes at most `bytes` from its client on, then holds the rest.
  void hold_after(std::int64_t bytes) { limit_ = bytes; }
  // Relays that hold notice the new limit on their next poll round, about 20 ms later at most.
  void release() { limit_ = std::numeric_limits<std::int64_t>::max(); }
  // Whether a connection is holding bytes back now.
  bool holding() const { return holding_ > 0; }
  // Ends every connection both ways, as a network that went away.
  void cut_all() { cut_generation_++; }
  // The most bytes any one connection passed from its client on since the last call.
  std::int64_t take_largest() { return largest_.exchange(0); }

 private:
#ifdef _WIN32
  using Socket = std::intptr_t;
  static SOCKET native(Socket fd) { return static_cast<SOCKET>(fd); }
  static Socket open_socket() { return static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, 0)); }
  static long recv_some(Socket fd, char* data, std::size_t size) {
    return ::recv(native(fd), data, static_cast<int>(size), 0);
  }
  static long send_some(Socket fd, const char* data, std::size_t size) {
    return ::send(native(fd), data, static_cast<int>(size), 0);
  }
#else
  using Socket = int;
  static int native(Socket fd) { return fd; }
  static Socket open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static long recv_some(Socket fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }
  // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE would by
  // default end the whole test process.
  static long send_some(Socket fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
#endif

  void accept_loop() {
    for (;;) {
      const Socket client = accept_cloexec(listener_);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(Socket client) {
    const Socket server = open_socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, target_ip_.c_str(), &address.sin_addr);
    // A cut raises the shared counter, so relays that noted the older value leave their loop,
    // while connections relayed afterwards note the new one and live on.
    const int generation = cut_generation_;
    std::int64_t passed = 0;
    // Whether this relay is counted in holding_ now. Each increment is paired with one decrement,
    // either on release or after the loop.
    bool held = false;
    if (::connect(native(server), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[65536];
      bool client_open = true, server_open = true;
      while (!stopping_ && cut_generation_ == generation && (client_open || server_open)) {
        // After hold_after(100000), full reads take 65536 and then 34464 bytes; passed then equals
        // the limit and the client is no longer read. Its further bytes pile up in the socket
        // buffers until its writes block. The other direction keeps flowing.
        const bool may_read_client = client_open && passed < limit_;
        if (client_open && !may_read_client && !held) {
          held = true;
          ++holding_;
        }
        if (held && may_read_client) {
          held = false;
          --holding_;
        }
        // While holding, no POLLIN is asked for on the client; its waiting bytes would otherwise
        // make poll return at once, round after round.
        pollfd fds[2] = {{native(client), static_cast<short>(may_read_client ? POLLIN : 0), 0},
                         {native(server), static_cast<short>(server_open ? POLLIN : 0), 0}};
        // The timeout brings an idle relay back to the loop condition, so that a stop, a cut or a
        // release is noticed without traffic.
        if (poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, limit_ - passed));
          const long n = recv_some(client, buffer, want);
          if (n <= 0) {
            // Only the sending half towards the server is closed, so an answer still on its way
            // reaches the client.
            client_open = false;
            ::shutdown(native(server), SHUT_WR);
          } else {
            if (!send_all(server, buffer, static_cast<std::size_t>(n))) break;
            passed += n;
            // Raises the shared maximum without a lock. A failed exchange loads the current value
            // into seen, so the loop ends as soon as another relay has stored an equal or larger
            // amount.
            std::int64_t seen = largest_;
            while (passed > seen && !largest_.compare_exchange_weak(seen, passed)) {
            }
          }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const long n = recv_some(server, buffer, sizeof buffer);
          if (n <= 0) {
            server_open = false;
            ::shutdown(native(client), SHUT_WR);
            if (!client_open) break;
          } else if (!send_all(client, buffer, static_cast<std::size_t>(n))) {
            break;
          }
        }
      }
    }
    // A stop or a cut can end the loop in the middle of a hold, which must not stay counted.
    if (held) --holding_;
    close_socket(server);
    close_socket(client);
  }
  // A send may take only part of the data, so it repeats with the rest; false means the connection
  // failed.
  static bool send_all(Socket fd, const char* data, std::size_t size) {
    while (size > 0) {
      const long n = send_some(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string target_ip_;
  std::uint16_t target_port_;
  Socket listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> limit_{std::numeric_limits<std::int64_t>::max()};
  // Counts connections that hold, not bytes.
  std::atomic<int> holding_{0};
  std::atomic<int> cut_generation_{0};
  std::atomic<std::int64_t> largest_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace zd::test
