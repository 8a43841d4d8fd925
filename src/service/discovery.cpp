// LAN discovery: announces this device by broadcast and by a sweep of its own /24 networks, and hands every
// datagram it hears to the registry.
#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "common/json_text.h"
#include "service/netaddr.h"
#include "service/runtime.h"

namespace zd {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// One byte more than the largest datagram we accept: a full buffer means the datagram was longer.
constexpr std::size_t MAX_DATAGRAM = 8192;
// While receiving is paused, how often the loop looks whether it resumed.
constexpr double PAUSE_CHECK = 0.25;
// The longest wait for a datagram before the loop looks at its clock again: the next round is normally due
// sooner, and a clock that tests move by hand is seen within this time.
constexpr double LONGEST_WAIT = DISCOVERY_INTERVAL;

void send_to_all(udp::socket& socket, const std::string& payload, const std::vector<std::string>& targets,
                 std::uint16_t port) {
  for (const std::string& target : targets) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(target, ec);
    if (ec) continue;
    // A target without route or host is skipped; the rest still hear us.
    socket.send_to(asio::buffer(payload), udp::endpoint(address, port), 0, ec);
  }
}

}  // namespace

std::string Runtime::discovery_payload() const {
  json payload = json::object();
  payload["protocol"] = PROTOCOL;
  payload["role"] = std::string(ROLE);
  payload["platform"] = std::string(PLATFORM);
  const Identity own = config->identity();
  payload["deviceId"] = own.device_id;
  payload["name"] = own.device_name;
  payload["port"] = announced_port(options);  // HTTP_PORT, unless tests moved the listener
  return dump_ascii(payload);
}

void Runtime::discovery_loop() {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) {
    // Without a socket there is nothing to announce or hear; wait for the stop like the other loops.
    while (!stop_event_.wait_for(1.0)) {
    }
    return;
  }
  socket.set_option(asio::socket_base::broadcast(true), ec);
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), options.discovery_port), ec);
  if (ec) {
    // Someone else holds the port: we still announce, but only hear datagrams sent to our ephemeral port.
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  }

  stop_event_.set_waker([&io] { io.stop(); });
  struct ForgetWaker {
    Flag& flag;
    ~ForgetWaker() { flag.set_waker({}); }
  } forget_waker{stop_event_};

  const std::string payload = discovery_payload();
  double next_broadcast = 0.0;
  double next_sweep = 0.0;
  std::array<char, MAX_DATAGRAM + 1> buffer{};
  asio::steady_timer deadline(io);

  while (!stop_event_.is_set()) {
    if (!enabled_event_.is_set()) {
      stop_event_.wait_for(PAUSE_CHECK);
      continue;
    }
    const double now = clock->monotonic();
    if (now >= next_broadcast) {
      send_to_all(socket, payload, broadcast_targets(), options.discovery_send_port);
      next_broadcast = now + DISCOVERY_INTERVAL;
    }
    if (now >= next_sweep) {
      send_to_all(socket, payload, unicast_scan_targets(), options.discovery_send_port);
      next_sweep = now + UNICAST_SCAN_INTERVAL;
    }

    // Asio's blocking receive ignores socket time-outs, so the wait is an async receive with a timer of its own,
    // until the next round is due; the stop request ends it at once (the waker set above). Not run_for: Asio
    // wakes that every second to look at its clock.
    std::optional<std::size_t> received;
    udp::endpoint sender;
    io.restart();
    if (stop_event_.is_set()) break;  // set before the restart, whose reset of the stop it would otherwise lose
    const double wait = std::clamp(std::min(next_broadcast, next_sweep) - clock->monotonic(), 0.0, LONGEST_WAIT);
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [&received, &deadline](const boost::system::error_code& error, std::size_t bytes) {
                                // Receive errors (among them the report of an earlier datagram that met a
                                // closed port) are dropped like a time-out.
                                if (!error) received = bytes;
                                deadline.cancel();
                              });
    deadline.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
    deadline.async_wait([&socket](const boost::system::error_code& error) {
      boost::system::error_code ignored;
      if (!error) socket.cancel(ignored);
    });
    io.run();
    if (!received || *received > MAX_DATAGRAM) continue;
    try {
      const json datagram = json::parse(buffer.data(), buffer.data() + *received);
      registry_.accept_discovery(datagram, sender.address().to_string());
    } catch (...) {
      // Junk from the network is dropped without a word; the loop goes on.
    }
  }
  socket.close(ec);
}

}  // namespace zd
