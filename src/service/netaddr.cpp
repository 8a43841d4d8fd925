/*
 * Works out which IPv4 addresses this computer has on private networks and turns them into target
 * lists for broadcasts and for a host-by-host scan. Addresses are handled as 32-bit numbers in
 * host byte order; text is parsed on the way in and formatted on the way out. Candidates come from
 * the routing table, the interfaces and the host name, then pass one filter that drops public and
 * link-local ones. The target builders take that filtered list and treat each address as part of a
 * /24, whatever the real netmask is. Nothing is cached, so each call without arguments queries the
 * system again.
 */
#include "service/netaddr.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <set>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

// After the socket headers, which it builds on.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace zd {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct Range {
  std::uint32_t base;
  int prefix;
};

bool in_range(std::uint32_t address, const Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

// Reserved and special-purpose blocks that never belong to the public internet.
constexpr std::array<Range, 14> PRIVATE_RANGES{{
    {ip(0, 0, 0, 0), 8},
    {ip(10, 0, 0, 0), 8},
    {ip(127, 0, 0, 0), 8},
    {ip(169, 254, 0, 0), 16},
    {ip(172, 16, 0, 0), 12},
    {ip(192, 0, 0, 0), 24},
    {ip(192, 0, 0, 170), 31},
    {ip(192, 0, 2, 0), 24},
    {ip(192, 168, 0, 0), 16},
    {ip(198, 18, 0, 0), 15},
    {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24},
    {ip(240, 0, 0, 0), 4},
    {ip(255, 255, 255, 255), 32},
}};

// Globally reachable anycast addresses inside 192.0.0.0/24.
bool is_private_exception(std::uint32_t address) { return address == ip(192, 0, 0, 9) || address == ip(192, 0, 0, 10); }

// Text that is not a valid dotted address is dropped silently, so the result can be shorter than
// the input.
std::vector<std::uint32_t> parse_all(const std::vector<std::string>& texts) {
  std::vector<std::uint32_t> out;
  for (const auto& text : texts) {
    if (auto parsed = parse_ipv4(text)) out.push_back(*parsed);
  }
  return out;
}

void sort_as_text(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view dotted) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read, one more than allowed, so that an overlong part is noticed below
    // while value stays at 9999 or less and cannot overflow.
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(dotted[pos] - '0');
      ++pos;
      ++digits;
    }
    // Leading zeros are refused: some readers take them as octal.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && dotted[pos - digits] == '0')) return std::nullopt;
    result = (result << 8) | value;
    ++parts;
    if (parts < 4) {
      if (pos >= dotted.size() || dotted[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  // Text left after the fourth part, such as a space, a port or a fifth part, makes the whole
  // input invalid.
  if (pos != dotted.size()) return std::nullopt;
  return result;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
         std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

bool is_private_ipv4(std::uint32_t address) {
  if (is_private_exception(address)) return false;
  return std::any_of(PRIVATE_RANGES.begin(), PRIVATE_RANGES.end(),
                     [address](const Range& range) { return in_range(address, range); });
}

bool is_link_local_ipv4(std::uint32_t address) { return in_range(address, {ip(169, 254, 0, 0), 16}); }
bool is_loopback_ipv4(std::uint32_t address) { return in_range(address, {ip(127, 0, 0, 0), 8}); }

std::vector<std::string> select_own_addresses(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (std::uint32_t address : parse_all(candidates)) {
    if (is_private_ipv4(address) && !is_link_local_ipv4(address)) out.push_back(format_ipv4(address));
  }
  sort_as_text(out);
  return out;
}

std::vector<std::string> local_private_ipv4_addresses() {
  namespace asio = boost::asio;
  using asio::ip::udp;
  std::vector<std::string> candidates;
  asio::io_context io;
  // Connecting a UDP socket sends nothing; it only makes the system pick the route and our source address.
  for (const char* probe : {"192.0.2.1", "198.51.100.1", "203.0.113.1"}) {
    // A probe that fails at any step is skipped and the next one tried; the socket closes at the
    // end of each round.
    boost::system::error_code ec;
    udp::socket socket(io);
    socket.open(udp::v4(), ec);
    if (ec) continue;
    socket.connect(udp::endpoint(asio::ip::make_address_v4(probe), 9), ec);
    if (ec) continue;
    const auto local = socket.local_endpoint(ec);
    if (!ec) candidates.push_back(local.address().to_string());
  }
  // Without a default route (an isolated Wi-Fi, a direct cable) the probes find nothing; the interfaces
  // themselves still know their addresses.
  if (select_own_addresses(candidates).empty()) {
    // The test above applies the final filter, so a route that yields only public or link-local
    // addresses also leads here.
    for (std::string& address : interface_ipv4_addresses()) candidates.push_back(std::move(address));
  }
  boost::system::error_code ec;
  // Asked even when the probes succeeded, since the name may resolve to further addresses. A
  // failure here just adds nothing, but the lookup is synchronous and can hold up the caller.
  const std::string host = asio::ip::host_name(ec);
  if (!ec && !host.empty()) {
    udp::resolver resolver(io);
    // No AI_ADDRCONFIG: the answer must not depend on which interfaces happen to be up.
    const auto results = resolver.resolve(udp::v4(), host, "", udp::resolver::flags(), ec);
    if (!ec) {
      for (const auto& entry : results) candidates.push_back(entry.endpoint().address().to_string());
    }
  }
  return select_own_addresses(candidates);
}

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop is entered. On overflow the call writes the needed size
  // into size, and the next round enlarges the buffer to it.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries are enough.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_INET,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Covers four overflows in a row as well as real errors; the caller gets an empty list, not an
  // exception.
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      // The system stores the address in network byte order, while format_ipv4 expects host order.
      out.push_back(format_ipv4(ntohl(v4->sin_addr.s_addr)));
    }
  }
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    out.push_back(format_ipv4(ntohl(v4->sin_addr.s_addr)));
  }
  // The entries belong to the list, so it is freed only after the loop has copied each address out
  // as text.
  freeifaddrs(list);
#endif
  return out;
}

std::vector<std::string> broadcast_targets(const std::vector<std::string>& own) {
  std::vector<std::string> out{"255.255.255.255"};
  for (std::uint32_t address : parse_all(own)) out.push_back(format_ipv4((address & 0xffffff00u) | 0xffu));
  sort_as_text(out);
  return out;
}

std::vector<std::string> broadcast_targets() { return broadcast_targets(local_private_ipv4_addresses()); }

std::vector<std::string> unicast_scan_targets(const std::vector<std::string>& own) {
  const std::vector<std::uint32_t> own_addresses = parse_all(own);
  const std::set<std::uint32_t> excluded(own_addresses.begin(), own_addresses.end());
  std::set<std::uint32_t> targets;
  for (std::uint32_t address : own_addresses) {
    const std::uint32_t network = address & 0xffffff00u;
    for (std::uint32_t host = 1; host <= 254; ++host) {
      if (!excluded.count(network | host)) targets.insert(network | host);
    }
  }
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (std::uint32_t address : targets) out.push_back(format_ipv4(address));
  return out;
}

std::vector<std::string> unicast_scan_targets() { return unicast_scan_targets(local_private_ipv4_addresses()); }

}  // namespace zd
