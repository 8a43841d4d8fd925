/*
 * One background thread accepts, reads, records and answers connections strictly one after
 * another, so the reply callback runs on that thread and not on the test's own. A request is
 * stored before its answer is produced, so a client that has received an answer will find its
 * request in the list. The mutex guards that list alone, and an atomic flag ends the waiting
 * loops.
 */
#pragma once
// A loopback HTTP peer that answers with fixed bytes and records what it was sent, for testing the client
// side against answers that a real peer of ours would never give (error pages, broken JSON, odd keys).
#include "support/sockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zd::test {

struct CannedRequest {
  std::string head;  // request line and headers, up to and including the empty line
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

// Answers every connection with reply(request); one request per connection, then closes.
class CannedServer {
 public:
  using Reply = std::function<std::string(const CannedRequest&)>;

  // `port` 0: any free one.
  explicit CannedServer(Reply reply, std::uint16_t port = 0) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    // With port 0 the system chooses the port during bind, so the real number has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The join must come before the close, because run() still polls and accepts on fd_. An idle
  // thread notices the flag within about 50 ms, but a running reply_ is waited for.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    close_socket(fd_);
  }
  int port() const { return port_; }
  std::vector<CannedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A complete answer with a body; `extra` headers end with CR LF each.
  static std::string answer(int status, const std::string& body, const std::string& content_type = "application/json",
                            const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{};
      p.fd = static_cast<decltype(p.fd)>(fd_);
      p.events = POLLIN;
      if (zd::test::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      serve(client);
      close_socket(client);
    }
  }
  // Appends one chunk of whatever has arrived. False means the peer closed, recv failed, the
  // server is stopping or 10 seconds passed without data; the deadline starts afresh on each call.
  bool read_more(int client, std::string& data) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd p{};
      p.fd = static_cast<decltype(p.fd)>(client);
      p.events = POLLIN;
      if (zd::test::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  void serve(int client) {
    std::string data;
    std::size_t end;
    // The end of the headers may be split across chunks, so the whole buffer is searched again
    // after each read.
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(client, data)) return;
    CannedRequest request;
    request.head = data.substr(0, end + 4);
    std::size_t length = 0;
    std::string lower;
    for (char c : request.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lowercasing keeps offsets equal, so a position in lower is valid in head. The pattern is 17
    // characters long, and its leading CR LF ties the match to the start of a header line. Without
    // the header, length stays 0.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(request.head.substr(at + 17));
    request.body = data.substr(end + 4);
    while (request.body.size() < length)
      if (!read_more(client, request.body)) return;
    {
      // The lock is released before reply_ runs, so the callback may itself call requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string bytes = reply_(request);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop.
      auto n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Assigned in the constructor body, when the members declared below already exist for run() to
  // use.
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<CannedRequest> requests_;
};

}  // namespace zd::test
