#pragma once
// IPv4 address rules for discovery, as pure functions of the host's own addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

std::optional<std::uint32_t> parse_ipv4(std::string_view dotted);
std::string format_ipv4(std::uint32_t address);
bool is_private_ipv4(std::uint32_t address);
bool is_link_local_ipv4(std::uint32_t address);
bool is_loopback_ipv4(std::uint32_t address);

// Keeps the private, not link-local ones; no repeats, sorted as text.
std::vector<std::string> select_own_addresses(const std::vector<std::string>& candidates);
// The addresses of the IPv4 interfaces that are up, loopback interfaces left out; unfiltered.
std::vector<std::string> interface_ipv4_addresses();
// The three UDP route probes (or, when they find no own address, the interfaces) and the host-name
// resolution, filtered by select_own_addresses.
std::vector<std::string> local_private_ipv4_addresses();
// 255.255.255.255 and a.b.c.255 of each own address, sorted as text.
std::vector<std::string> broadcast_targets(const std::vector<std::string>& own);
std::vector<std::string> broadcast_targets();
// Every a.b.c.1..254 of each own /24 except the own addresses, sorted numerically.
std::vector<std::string> unicast_scan_targets(const std::vector<std::string>& own);
std::vector<std::string> unicast_scan_targets();

}  // namespace zd
