// What a peer answers to our requests (status probe, pairing, ping, clipboard, upload): the bytes of the
// whole HTTP answer come from the input, served by a listener on loopback. Every request either succeeds
// with a well-formed result or fails with a message; nothing else leaves it. Opens sockets: run it inside a
// network namespace of its own (scripts/in-netns).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"

namespace {

// Answers each connection with the current input once the request head (and what fits of a body in a
// moment) has arrived, then closes it.
class CannedPeer {
 public:
  CannedPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      zd::fuzz::fail("no loopback listener (run inside scripts/in-netns)");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  void set_answer(std::string bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      // Until the end of the head, but never longer than a moment.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      // Takes what the client still sends (an upload body), so that the close is a clean one.
      for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
        if (::recv(client, buffer, sizeof buffer, 0) <= 0) break;
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& svc = zd::fuzz::service();
  static CannedPeer peer;
  static const std::filesystem::path file = [&svc] {
    const auto path = svc.home / "kleine-datei.txt";
    std::ofstream(path, std::ios::binary) << "hallo";
    return path;
  }();
  if (size < 1) return 0;
  peer.set_answer(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  zd::SeenDevice device;
  device.device_id = zd::fuzz::PEER_ID;
  device.name = "Laptop";
  device.ip = "127.0.0.1";
  device.port = peer.port();
  device.role = "desktop";
  device.platform = "linux";
  try {
    switch (data[0] % 5) {
      case 0: {
        const zd::SeenDevice seen = svc.runtime->client().probe_status("127.0.0.1", peer.port(), 1.0);
        if (seen.device_id.empty()) zd::fuzz::fail("a status answer accepted without a device id");
        break;
      }
      case 1: {
        const zd::Peer paired = svc.runtime->client().pair(device, "123456");
        if (paired.device_id.empty() || paired.token.empty()) zd::fuzz::fail("paired without id or token");
        if (!svc.store->peer(paired.device_id)) zd::fuzz::fail("a pairing that was not stored");
        break;
      }
      case 2:
        (void)svc.runtime->client().send_ping(device);
        break;
      case 3:
        (void)svc.runtime->client().send_clipboard(device, "Text für die Zwischenablage", true);
        break;
      default:
        (void)svc.runtime->client().send_file(device, zd::path_to_utf8(file), [](std::int64_t, std::int64_t) {});
        break;
    }
  } catch (const std::exception& error) {
    // The window shows the message; an empty one would leave the user with a blank box.
    if (std::string_view(error.what()).empty()) zd::fuzz::fail("a failure without a message");
  }
  svc.reset();
  return 0;
}
