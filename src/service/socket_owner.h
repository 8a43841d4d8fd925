#pragma once
// Which user of this computer opened the other end of a loopback connection. The loopback pool of the server is
// shared by every user of the computer; knowing the owner lets it keep room for the user it runs as.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace zd {

// The uid that owns the socket at `peer` (the connection's remote end as the server sees it) connected to
// `server` (the connection's local end). Nothing where the system does not tell: Windows, or a socket that is gone.
std::optional<std::uint32_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& server,
                                               const boost::asio::ip::tcp::endpoint& peer);

// The two ways of finding it on Linux, tried in this order by loopback_peer_uid: an exact query of the kernel's
// socket table, and the tables in /proc/net where that query is not built in.
std::optional<std::uint32_t> peer_uid_by_sock_diag(const boost::asio::ip::tcp::endpoint& server,
                                                   const boost::asio::ip::tcp::endpoint& peer);
std::optional<std::uint32_t> peer_uid_by_proc_net(const boost::asio::ip::tcp::endpoint& server,
                                                  const boost::asio::ip::tcp::endpoint& peer);

}  // namespace zd
