// Encryption between desktops paired through the code: every later exchange goes over TLS with the pinned keys,
// over real loopback sockets through a relay that keeps what it sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/service_node.h"
#include "storage/files.h"
#include "service/tls.h"

namespace zd::test {
namespace {

// Address and port are stored in network byte order. Port 0 is valid here and makes a later bind
// choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  // Throws instead of returning -1, so callers use the descriptor unchecked. A failed socket call
  // ends here too, because connect refuses the descriptor -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  return fd;
}

// A TCP relay in front of a device: passes bytes unchanged and keeps, per connection, what the client sent,
// and everything it saw.
class WireRelay {
 public:
  // Binds, listens and learns its port before the thread starts, so a client may connect as soon
  // as the constructor returns; until the thread accepts, it waits in the backlog.
  explicit WireRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    // The bind used port 0, so the real port has to be asked for; it comes back in network order.
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WireRelay() {
    // The order matters: the flag ends the loops, join waits for the thread, and the listener is
    // closed once nobody polls it any more. The polls time out after 50 ms, so an idle relay stops
    // quickly.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, since the relay thread may be appending at the same
  // moment. Both directions are mixed in the order in which the bytes arrived.
  std::string wire() const {
    std::lock_guard lock(mutex_);
    return wire_;
  }
  // A connection appears here once it has ended, not while it runs, so tests wait with eventually
  // before they read the list.
  std::vector<std::string> sent_by_clients() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  // Serves one connection at a time on the relay thread; further clients wait in the backlog until
  // pump returns. This keeps the recorded connections in the order in which they were accepted.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short timeout brings the loop back to the stop flag when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_to(target_);
      pump(client, server);
      ::close(client);
      ::close(server);
    }
  }
  // Copies both directions until both have closed or the relay stops. Each direction closes by
  // itself, because a client may end its request and still wait for the answer.
  void pump(int client, int server) {
    std::string from_client;
    bool client_open = true, server_open = true;
    char buffer[65536];
    while ((client_open || server_open) && !stop_) {
      pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        // An error or a hang-up also counts as an event; the recv below then reports it as n <= 0.
        if (!p[side].revents) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        // The end of one direction is passed on by shutting down writing towards the other side,
        // which sees the close just as it would without the relay.
        if (n <= 0) {
          (side == 0 ? client_open : server_open) = false;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        (void)!::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        // The client's bytes stay in a local string until the connection ends, whereas wire_ grows
        // at once and needs the lock.
        if (side == 0) from_client.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        wire_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(from_client);
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards wire_ and sent_, which the relay thread writes and the test thread reads; mutable so
  // that the const getters can lock it.
  mutable std::mutex mutex_;
  std::string wire_;
  std::vector<std::string> sent_;
  std::thread thread_;
};

// Sends raw bytes to a port and returns all that comes back before the other side closes (or 5 s pass).
std::string exchange_raw(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds count anew for each wait, so an answer arriving in pieces may take longer
    // in total.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Tells TLS from plain HTTP by the first byte that the client sent. The empty check comes first,
// because a connection may end without a byte. Connections still running are not counted.
std::size_t handshakes(const WireRelay& relay) {
  std::size_t n = 0;
  for (const std::string& sent : relay.sent_by_clients())
    n += !sent.empty() && static_cast<unsigned char>(sent[0]) == tls::HANDSHAKE_BYTE;
  return n;
}

// Two paired desktops, A and B, with the relay in front of B. The pairing goes to B directly and
// the endpoint is switched afterwards, so the relay sees none of the pairing.
class SecuredPair : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!tls::available()) GTEST_SKIP() << "this build has no TLS";
    a.start();
    b.start();
    a.rt->client().pair(b.as_seen(), b.code());
    // The tests below depend on this: without B's pinned key there would be nothing to hold a
    // connection against.
    ASSERT_TRUE(a.rt->trust().pins().key_of(b.id()));
    token = a.store->peer(b.id())->token;
    // A sends to B through the relay from now on.
    a.store->update_peer_endpoint(b.id(), "127.0.0.1", relay.port());
    // Drops the events of the pairing, so the tests can count their own from zero.
    b.drain();
  }
  SeenDevice b_seen() {
    SeenDevice device = b.as_seen();
    device.port = relay.port();
    return device;
  }
  // Goes straight to B's port and not through the relay, as plain HTTP with a chosen id and token.
  std::string plain_ping(const std::string& as_id, const std::string& with_token) {
    const std::string body = R"({"message": "hallo"})";
    return exchange_raw(
        28765, "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-ZD-Device-ID: " + as_id +
                   "\r\nX-ZD-Token: " + with_token +
                   "\r\nX-ZD-Port: 18765\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  Node a{"aaaaaaaa-0000-4000-8000-000000000001", "Arbeitsplatz", 18765};
  Node b{"bbbbbbbb-0000-4000-8000-000000000002", "Laptop", 28765};
  // Declared after both nodes and so destroyed before them: its thread has ended by the time the
  // nodes stop.
  WireRelay relay{28765};
  std::string token;
};

TEST_F(SecuredPair, PingClipboardAndFileTravelEncrypted) {
  const std::string clip = "Geheimer Zwischenablagetext, lang genug für sechzehn Bytes";
  std::string content;
  // The running number makes the lines differ, and 300000 bytes are far more than one read of the
  // relay's 65536-byte buffer.
  for (int i = 0; content.size() < 300000; ++i) content += "Zeile " + std::to_string(i) + " der Datei\n";
  const auto file = a.dir.path() / "Bericht.txt";
  write_file(file, content);

  a.rt->client().send_ping(b_seen());
  EXPECT_TRUE(a.rt->client().send_clipboard(b_seen(), clip, true));
  EXPECT_EQ(a.rt->client().send_file(b_seen(), file.string(), {}), "Bericht.txt");
  const auto events = b.drain();
  std::size_t pings = 0;
  std::optional<std::string> received_clip, received_path;
  for (const Event& event : events) {
    if (std::holds_alternative<ev::PingReceived>(event)) ++pings;
    if (auto* c = std::get_if<ev::ClipboardReceived>(&event)) received_clip = c->text;
    if (auto* f = std::get_if<ev::ReceivedFile>(&event)) received_path = f->item.path;
  }
  EXPECT_EQ(pings, 1u);
  EXPECT_EQ(received_clip, clip);
  ASSERT_TRUE(received_path);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both contents of 300 kB.
  EXPECT_TRUE(read_file(path_from_utf8(*received_path)) == content);

  // Every connection after the pairing began with a TLS handshake but the open status question (which carries
  // nothing of the pair), and none of these bytes shows on the wire.
  ASSERT_TRUE(eventually([&] { return handshakes(relay) >= 3; }));
  for (const std::string& sent : relay.sent_by_clients()) {
    ASSERT_FALSE(sent.empty());
    if (static_cast<unsigned char>(sent[0]) != tls::HANDSHAKE_BYTE) {
      EXPECT_THAT(sent, ::testing::StartsWith("GET /status HTTP/1.1\r\n"));
    }
  }
  const std::string wire = relay.wire();
  EXPECT_EQ(wire.find(token), std::string::npos);
  EXPECT_EQ(wire.find("Arbeitsplatz"), std::string::npos);
  EXPECT_EQ(wire.find("Bericht"), std::string::npos);
  // Windows of 16 bytes are tried at every seventh position, so a clear run of 22 bytes is certain
  // to contain one, wherever it starts (16 + 6). The cast gives both list entries the same pointer
  // type.
  for (const std::string* secret : {&clip, static_cast<const std::string*>(&content)}) {
    for (std::size_t at = 0; at + 16 <= secret->size(); at += 7)
      ASSERT_EQ(wire.find(secret->substr(at, 16)), std::string::npos) << "16 bytes at " << at << " in clear";
  }
}

TEST_F(SecuredPair, AStolenTokenInClearIsRefused) {
  // Id and token are the valid ones of the pair; what is missing is the encryption, so the refusal
  // cannot come from a wrong token.
  const std::string answer = plain_ping(a.id(), token);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(answer, ::testing::HasSubstr("Gerät ist nicht gekoppelt."));
  EXPECT_TRUE(b.drain_of<ev::PingReceived>().empty());
  // A phone's pair on the same device stays plain.
  const Peer phone{"phone-1", "Handy", "handy-token", "phone", "android", "127.0.0.1", 9100};
  b.store->add_peer(phone);
  EXPECT_THAT(plain_ping("phone-1", "handy-token"), ::testing::StartsWith("HTTP/1.1 200 "));
}

TEST_F(SecuredPair, ARecordedSessionPlayedAgainIsRefused) {
  a.rt->client().send_ping(b_seen());
  ASSERT_EQ(b.drain_of<ev::PingReceived>().size(), 1u);
  // Waits until the relay has filed the finished connection; before that the recording would be
  // empty.
  ASSERT_TRUE(eventually([&] { return handshakes(relay) == 1; }));
  std::string recorded;
  for (const std::string& sent : relay.sent_by_clients())
    if (static_cast<unsigned char>(sent[0]) == tls::HANDSHAKE_BYTE) recorded = sent;
  // Replays the client's bytes unchanged and directly to B, so the relay's own list stays as it
  // was.
  const std::string answer = exchange_raw(28765, recorded);
  // The server's fresh handshake makes every recorded record useless: no second ping, no plain answer.
  EXPECT_TRUE(b.drain_of<ev::PingReceived>().empty());
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
}

TEST_F(SecuredPair, AnotherKeyIsRefusedWithTheTextThatItChanged) {
  // B presents another key than the one A pinned (as an impostor with B's id and token would).
  a.rt->trust().pins().pin(b.id(), std::string(64, 'a'));
  // The text names the device whose key did not match, here B under its name "Laptop".
  EXPECT_EQ(failure_of([&] { a.rt->client().send_ping(b_seen()); }), tls::key_changed_text("Laptop"));
  EXPECT_TRUE(b.drain_of<ev::PingReceived>().empty());
  // And the other way: B expects another key from A.
  a.rt->trust().pins().pin(b.id(), b.rt->trust().own_key().public_hex());
  // A's pin for B is right again at this point, so the wrong expectation on B's side is the sole
  // cause of the next failure. The text that A gets now names A itself, "Arbeitsplatz".
  b.rt->trust().pins().pin(a.id(), std::string(64, 'b'));
  EXPECT_EQ(failure_of([&] { a.rt->client().send_ping(b_seen()); }), tls::key_changed_text("Arbeitsplatz"));
  EXPECT_TRUE(b.drain_of<ev::PingReceived>().empty());
}

}  // namespace
}  // namespace zd::test
