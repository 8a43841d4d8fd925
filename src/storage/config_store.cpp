#include "storage/config_store.h"

#include <stdexcept>

namespace zd {
// Not built yet.
ConfigStore::ConfigStore(std::shared_ptr<Clock> clock) : ConfigStore(std::filesystem::path{}, std::move(clock)) {}
ConfigStore::ConfigStore(std::filesystem::path folder, std::shared_ptr<Clock> clock)
    : path(folder / "config.json"), clock_(std::move(clock)) {}
void ConfigStore::load() {}
void ConfigStore::save() {}
ReceivedItem ConfigStore::add_received_file(const std::filesystem::path&, std::int64_t, const std::string&) {
  throw std::logic_error("not built yet");
}
std::optional<Peer> ConfigStore::peer(const std::string&) const { return std::nullopt; }
void ConfigStore::add_peer(const Peer&) {}
void ConfigStore::update_peer_endpoint(const std::string&, const std::string&, int) {}
void ConfigStore::remove_peer(const std::string&) {}
std::vector<Peer> ConfigStore::peers_snapshot() const { return {}; }
bool ConfigStore::has_peers() const { return false; }
std::string ConfigStore::serialize() const { return {}; }
std::string random_uuid() { return {}; }
std::string random_hex_id() { return {}; }
std::string default_device_name() { return {}; }
}  // namespace zd
