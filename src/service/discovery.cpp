// LAN discovery: announces this device by broadcast and by a sweep of its own /24 networks, and hands every
// datagram it hears to the registry.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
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
constexpr double RECEIVE_TIMEOUT = 0.25;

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

  const std::string payload = discovery_payload();
  double next_broadcast = 0.0;
  double next_sweep = 0.0;
  std::array<char, MAX_DATAGRAM + 1> buffer{};

  while (!stop_event_.is_set()) {
    if (!enabled_event_.is_set()) {
      stop_event_.wait_for(RECEIVE_TIMEOUT);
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

    // Asio's blocking receive ignores socket time-outs, so the wait is an async receive run for 0.25 s.
    std::optional<std::size_t> received;
    udp::endpoint sender;
    io.restart();
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [&received](const boost::system::error_code& error, std::size_t bytes) {
                                // Receive errors (among them the report of an earlier datagram that met a
                                // closed port) are dropped like a time-out.
                                if (!error) received = bytes;
                              });
    io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(RECEIVE_TIMEOUT)));
    if (!io.stopped()) {
      socket.cancel(ec);
      io.run();
    }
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
