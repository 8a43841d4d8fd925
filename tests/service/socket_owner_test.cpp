// Finding the user behind a loopback connection, with connections of this user and of another one.
#include "service/socket_owner.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "support/other_user.h"

namespace zd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Lookup = std::optional<std::uint32_t> (*)(const tcp::endpoint&, const tcp::endpoint&);
// A lookup under test, with the label that failure messages print so that a wrong answer can be
// traced to its source.
struct Way {
  const char* name;
  Lookup lookup;
};
const Way WAYS[] = {
    {"sock_diag", peer_uid_by_sock_diag}, {"/proc/net", peer_uid_by_proc_net}, {"either", loopback_peer_uid}};

// A listener on a loopback address of the given family.
struct Listener {
  explicit Listener(const char* address) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() reads the
    // chosen number back from the bound acceptor.
    const auto endpoint = tcp::endpoint(asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Must stay declared before the acceptor, which is built from it: members are created in
  // declaration order and destroyed in reverse.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

TEST(SocketOwner, ConnectionOfThisUserIsNamedByEveryWay) {
#ifndef __linux__
  GTEST_SKIP() << "the owner of a socket is looked up on Linux only";
#else
  for (const char* address : {"127.0.0.1", "::1"}) {
    // Declared before the client because the client socket runs on the listener's io_context and
    // has to be destroyed first.
    std::unique_ptr<Listener> listener;
    std::unique_ptr<tcp::socket> client;
    try {
      listener = std::make_unique<Listener>(address);
      client = std::make_unique<tcp::socket>(listener->io);
      // This returns before accept is called, since the kernel completes the connection in the
      // listen backlog; one thread is therefore enough.
      client->connect(tcp::endpoint(asio::ip::make_address(address), listener->port()));
    } catch (const std::exception& e) {
      if (std::string(address) == "::1") continue;  // no IPv6 here
      ADD_FAILURE() << address << ": " << e.what();
      continue;
    }
    tcp::socket accepted = listener->acceptor.accept();
    for (const auto& way : WAYS) {
      // Seen from the accepted socket, the local endpoint is the listener's and the remote one the
      // client's; the lookup must name the owner of the remote end.
      EXPECT_EQ(way.lookup(accepted.local_endpoint(), accepted.remote_endpoint()), ::geteuid())
          << way.name << " " << address;
      // A peer that is not there has no owner.
      EXPECT_EQ(way.lookup(accepted.local_endpoint(), tcp::endpoint(accepted.remote_endpoint().address(), 1)),
                std::nullopt)
          << way.name << " " << address;
    }
  }
#endif
}

TEST(SocketOwner, ConnectionOfAnotherUserNamesThatUser) {
#ifndef __linux__
  GTEST_SKIP() << "the owner of a socket is looked up on Linux only";
#else
  if (auto why = test::OtherUserConnections::unavailable()) GTEST_SKIP() << *why;
  Listener listener("127.0.0.1");
  test::OtherUserConnections other(listener.port(), 1, "x", 0);
  // Waits before accepting, because accept blocks without a timeout and would hang if the other
  // user never connected.
  const std::string failure = other.wait();  // connected, or not at all
  if (!failure.empty()) GTEST_SKIP() << failure;
  tcp::socket accepted = listener.acceptor.accept();
  for (const auto& way : WAYS)
    EXPECT_EQ(way.lookup(accepted.local_endpoint(), accepted.remote_endpoint()), test::OtherUserConnections::UID)
        << way.name;
#endif
}

}  // namespace
}  // namespace zd
