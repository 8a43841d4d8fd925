#include "service/socket_owner.h"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#endif

namespace zd {

#ifdef __linux__
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// The peer's socket as the kernel lists it: its own end first. An IPv4 socket is listed in the IPv4 table, an IPv6
// one (also one that reached an IPv4 address through a mapped one) in the IPv6 table.
struct Listing {
  int family = AF_INET;
  std::array<unsigned char, 16> own{}, other{};  // addresses in network order; IPv4 in the first four bytes
  std::uint16_t own_port = 0, other_port = 0;
  std::size_t address_size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<ip::address_v4> as_v4(const ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

ip::address_v6 as_v6(const ip::address& address) {
  return address.is_v6() ? address.to_v6() : ip::make_address_v6(ip::v4_mapped, address.to_v4());
}

// The peer's socket as the kernel lists it: its own end first, the server's end as the other.
template <typename Bytes>
Listing listing(int family, const Bytes& own, const Bytes& other, const tcp::endpoint& server,
                const tcp::endpoint& peer) {
  Listing l;
  l.family = family;
  std::memcpy(l.own.data(), own.data(), own.size());
  std::memcpy(l.other.data(), other.data(), other.size());
  l.own_port = peer.port();
  l.other_port = server.port();
  return l;
}

std::vector<Listing> listings(const tcp::endpoint& server, const tcp::endpoint& peer) {
  std::vector<Listing> out;
  const auto server4 = as_v4(server.address()), peer4 = as_v4(peer.address());
  if (server4 && peer4) out.push_back(listing(AF_INET, peer4->to_bytes(), server4->to_bytes(), server, peer));
  out.push_back(listing(AF_INET6, as_v6(peer.address()).to_bytes(), as_v6(server.address()).to_bytes(), server, peer));
  return out;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One exact lookup of a socket by its two ends; the answer names its owner.
std::optional<std::uint32_t> ask_sock_diag(int fd, const Listing& l) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(l.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(l.own_port);
  request.body.id.idiag_dport = htons(l.other_port);
  std::memcpy(request.body.id.idiag_src, l.own.data(), l.address_size());
  std::memcpy(request.body.id.idiag_dst, l.other.data(), l.address_size());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // The kernel answers while handling the request; the wait only guards against a kernel that does not.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  // The kernel's macros compare its unsigned lengths with the int they count down.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport == htons(l.own_port) && m->id.idiag_dport == htons(l.other_port) &&
        std::memcmp(m->id.idiag_src, l.own.data(), l.address_size()) == 0 &&
        std::memcmp(m->id.idiag_dst, l.other.data(), l.address_size()) == 0)
      return m->idiag_uid;
  }
#pragma GCC diagnostic pop
  return std::nullopt;
}

// An address and port as the tables in /proc/net write them: the address in 32-bit words of this machine's byte
// order, each as eight hexadecimal digits.
std::string proc_text(const unsigned char* address, std::size_t size, std::uint16_t port) {
  std::string out;
  char piece[16];
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, address + i, 4);
    std::snprintf(piece, sizeof piece, "%08X", word);
    out += piece;
  }
  std::snprintf(piece, sizeof piece, ":%04X", port);
  return out + piece;
}

}  // namespace

std::optional<std::uint32_t> peer_uid_by_sock_diag(const tcp::endpoint& server, const tcp::endpoint& peer) {
  const Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  for (const auto& l : listings(server, peer))
    if (auto uid = ask_sock_diag(fd.get(), l)) return uid;
  return std::nullopt;
}

std::optional<std::uint32_t> peer_uid_by_proc_net(const tcp::endpoint& server, const tcp::endpoint& peer) {
  for (const auto& l : listings(server, peer)) {
    const std::string own = proc_text(l.own.data(), l.address_size(), l.own_port);
    const std::string other = proc_text(l.other.data(), l.address_size(), l.other_port);
    std::ifstream table(l.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // "sl local remote st tx:rx tr:when retrnsmt uid ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      std::uint32_t uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (local == own && remote == other) return uid;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> loopback_peer_uid(const tcp::endpoint& server, const tcp::endpoint& peer) {
  // Once the exact query has answered, a socket it does not find is gone (its peer closed it at once): the tables
  // would not list it either, and reading them costs time in proportion to every socket of the system.
  static std::atomic<bool> sock_diag_answers{false};
  if (auto uid = peer_uid_by_sock_diag(server, peer)) {
    sock_diag_answers = true;
    return uid;
  }
  if (sock_diag_answers) return std::nullopt;
  return peer_uid_by_proc_net(server, peer);
}

#else

std::optional<std::uint32_t> peer_uid_by_sock_diag(const boost::asio::ip::tcp::endpoint&,
                                                   const boost::asio::ip::tcp::endpoint&) {
  return std::nullopt;
}
std::optional<std::uint32_t> peer_uid_by_proc_net(const boost::asio::ip::tcp::endpoint&,
                                                  const boost::asio::ip::tcp::endpoint&) {
  return std::nullopt;
}
std::optional<std::uint32_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint&,
                                               const boost::asio::ip::tcp::endpoint&) {
  return std::nullopt;
}

#endif

}  // namespace zd
