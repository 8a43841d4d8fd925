#include "service/runtime.h"

#include <stdexcept>

namespace zd {

std::vector<SeenDevice> Runtime::visible_devices() { return {}; }
std::vector<SeenDevice> Runtime::paired_devices() { return {}; }
void Runtime::drop_seen(const std::string&) {}
SeenDevice Runtime::probe_status(const std::string&, int, double) { throw std::logic_error("probe_status: not built yet"); }
SeenDevice Runtime::preflight(const SeenDevice&) { throw std::logic_error("preflight: not built yet"); }
std::optional<SeenDevice> Runtime::_accept_discovery(const json&, const std::string&) { return std::nullopt; }
void Runtime::_peer_probe_loop() {
  while (!stop_event.wait_for(3600.0)) {
  }
}

}  // namespace zd
