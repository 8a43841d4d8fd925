// A discovery datagram as the discovery loop handles it: parsed as JSON, then taken into the registry.
// Whatever arrives, the paired device keeps its token and stored record, and the registry stays small.
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& svc = zd::fuzz::service();
  if (size < 1 || size > 65507) return 0;
  static const char* const senders[] = {"10.77.0.2", "192.168.1.20", "127.0.0.1", "172.16.4.9"};
  const std::string sender = senders[data[0] & 3];
  // The rest may carry several datagrams one after the other, split at newlines, as from several senders.
  const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    try {
      const zd::json datagram = zd::json::parse(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                all.begin() + static_cast<std::ptrdiff_t>(end));
      svc.runtime->registry().accept_discovery(datagram, sender);
    } catch (...) {
      // The loop drops junk the same way.
    }
    start = end + 1;
  }
  const auto peer = svc.store->peer(zd::fuzz::PEER_ID);
  if (!peer || peer->token != zd::fuzz::PEER_TOKEN) zd::fuzz::fail("a datagram changed the paired device's token");
  if (zd::RuntimeTestAccess::seen(*svc.runtime).size() > all.size() + 1)
    zd::fuzz::fail("more devices seen than datagrams");
  (void)svc.runtime->registry().visible_devices();
  (void)svc.runtime->registry().paired_devices();
  svc.reset();
  return 0;
}
