#pragma once
// A raw TCP client for tests: writes exactly the bytes given and reads the answer until the server closes,
// with a deadline, so that tests see what the server really does with malformed or short requests.
#include "support/sockets.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/control_secret.h"

namespace zd::test {

class RawConnection {
 public:
  // Connects to host:port, optionally from a given local source address.
  RawConnection(const std::string& host, std::uint16_t port, const std::string& source = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConnection() {
    if (fd_ >= 0) close_socket(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Ends our sending direction: the server sees the end of the body.
  void finish_writing() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes the connection; throws when the deadline passes first.
  std::string read_until_closed(double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string out;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("server did not close the connection in time");
      pollfd p{};
      p.fd = static_cast<decltype(p.fd)>(fd_);
      p.events = POLLIN;
      if (zd::test::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return out;
      if (n < 0) return out;  // a reset after the answer still leaves the answer
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

inline RawAnswer parse_answer(const std::string& raw) {
  RawAnswer answer;
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) throw std::runtime_error("no HTTP answer: " + raw);
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

// One complete exchange: sends the bytes, reads the answer.
inline RawAnswer raw_request(std::uint16_t port, const std::string& bytes, const std::string& host = "127.0.0.1",
                             const std::string& source = {}) {
  RawConnection connection(host, port, source);
  connection.write(bytes);
  return parse_answer(connection.read_until_closed());
}

// A POST with a correct Content-Length.
inline std::string post_bytes(const std::string& target, const std::string& body,
                              const std::string& extra_headers = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

// The request as this program's own loopback callers send it: Host names the loopback address and port, and
// the body is declared as JSON. Replaces the "Host: test" line of a request made by post_bytes.
inline std::string as_local_program(std::string request, std::uint16_t port) {
  const std::string host = "\r\nHost: test\r\n";
  const auto at = request.find(host);
  if (at == std::string::npos) throw std::logic_error("no Host: test line in the request");
  request.replace(at, host.size(),
                  "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n");
  return request;
}

// The request signed as this program's own loopback callers sign it, with `secret` at the wall time `now`: the
// signature header goes right after the request line and covers the bytes after the head (none for /local/quit,
// whose body is not read).
inline std::string as_owner(std::string request, const std::string& secret, double now) {
  const auto line_end = request.find("\r\n");
  const auto method_end = request.find(' ');
  const auto target_end = request.find(' ', method_end + 1);
  const auto head_end = request.find("\r\n\r\n");
  if (line_end == std::string::npos || target_end == std::string::npos || target_end > line_end)
    throw std::logic_error("no request line");
  std::string path = request.substr(method_end + 1, target_end - method_end - 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string::npos) path = path.substr(path.find('/', scheme + 3));
  const std::string body =
      path == "/local/quit" || head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
  const std::string value = local_signature_value(secret, request.substr(0, method_end), path, body, now);
  request.insert(line_end + 2, std::string(LOCAL_SIGNATURE_HEADER) + ": " + value + "\r\n");
  return request;
}

}  // namespace zd::test
