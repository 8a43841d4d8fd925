#pragma once
// The settings file config.json: identity, switches, paired devices and the history of received files.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/records.h"

namespace zd {

class ConfigStore {
 public:
  // Computes the settings folder (creating it) and loads config.json from it.
  explicit ConfigStore(std::shared_ptr<Clock> clock = system_clock());
  // For tests and tools: a store whose file lives in the given folder.
  ConfigStore(std::filesystem::path folder, std::shared_ptr<Clock> clock);

  void load();
  void save();

  // Newest first, at most 50, saved at once. When the save fails the history stays as it was.
  ReceivedItem add_received_file(const std::filesystem::path& path, std::int64_t size, const std::string& peer);
  std::optional<Peer> peer(const std::string& device_id) const;
  void add_peer(const Peer& peer);
  void update_peer_endpoint(const std::string& device_id, const std::string& ip, int port);
  void remove_peer(const std::string& device_id);

  // A copy of the stored peers in their order, taken under the lock.
  std::vector<Peer> peers_snapshot() const;
  bool has_peers() const;

  // The exact text that save() writes for the current fields.
  std::string serialize() const;

  // Every field below is guarded by `lock`. Readers outside take it (or use the helpers above);
  // writers set a field and call save() while holding it.
  mutable std::recursive_mutex lock;
  const std::filesystem::path path;
  std::string device_id;
  std::string device_name;
  bool enabled = true;
  bool autostart = false;
  bool autostart_prompted = false;
  std::string autostart_prompt_generation;
  bool clipboard_auto = true;
  std::vector<ReceivedItem> received_files;  // newest first
  std::vector<Peer> peers;                   // insertion order, one per device_id

 private:
  std::shared_ptr<Clock> clock_;
};

// A new random UUID: 36-character text form, or 32 lower-case hex digits.
std::string random_uuid();
std::string random_hex_id();

// The computer's host name, or "Windows-PC" / "Linux-PC" when it is empty.
std::string default_device_name();

}  // namespace zd
