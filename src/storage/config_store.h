#pragma once
// The settings file config.json: identity, switches, paired devices and the history of received files.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/records.h"
#include "storage/random.h"  // random_hex_id, used with the ids kept here

namespace zd {

// Everything config.json holds, as one value.
struct Settings {
  std::string device_id;
  std::string device_name;
  bool enabled = true;
  bool autostart = false;
  bool autostart_prompted = false;
  std::string autostart_prompt_generation;
  bool clipboard_auto = true;
  std::vector<ReceivedItem> received_files;  // newest first
  std::vector<Peer> peers;                   // insertion order, one per device_id
};

// This device as others see it.
struct Identity {
  std::string device_id;
  std::string device_name;
};

// Thread-safe: every call takes the store's own lock, and no call takes another lock while holding it, so the
// store's lock comes last in any lock order of its callers.
class ConfigStore {
 public:
  // Computes the settings folder (creating it) and loads config.json from it.
  explicit ConfigStore(std::shared_ptr<Clock> clock = system_clock());
  // For tests and tools: a store whose file lives in the given folder.
  ConfigStore(const std::filesystem::path& folder, std::shared_ptr<Clock> clock);
  // Writes history entries that are still waiting (failures are dropped: nobody is left to tell).
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  void load();
  // Writes the current settings now.
  void save();

  // A consistent copy of all settings, for readers.
  Settings snapshot() const;
  Identity identity() const;
  // What a failed save leaves in memory: the settings as before the change (so that a later save does not write
  // it behind the user's back), or the change, which then holds for this run and is written by the next save.
  enum class OnSaveFailure { roll_back, keep_for_this_run };
  // Changes the settings and saves them, as one step; a failed save is passed on. `change` runs under the
  // store's lock: it must not call the store.
  void update(const std::function<void(Settings&)>& change, OnSaveFailure on_failure = OnSaveFailure::roll_back);

  // Newest first, at most 50. Saves at once unless the last new entry caused a save less than
  // HISTORY_SAVE_INTERVAL (100 ms) ago; then a background writer saves when the interval is over, so that a burst
  // of small files costs one save per interval, not one per file. Every other change saves at once and takes the
  // waiting entries along. So a crash loses at most the history entries of the last interval, never a pairing or a
  // setting. When a save of its own fails, the new entry is dropped again and the failure passed on.
  ReceivedItem add_received_file(const std::filesystem::path& path, std::int64_t size, const std::string& peer,
                                 bool verified = false);
  // Saves now if history entries are waiting (at quit; a failure is passed on).
  void flush();
  static constexpr std::chrono::milliseconds HISTORY_SAVE_INTERVAL{100};
  // How long the background writer waits before it tries a failed save again.
  static constexpr std::chrono::milliseconds HISTORY_RETRY_PAUSE{1000};
  // For tests: another interval (a long one makes "not yet written" exact).
  void set_history_save_interval(std::chrono::milliseconds interval);
  std::optional<Peer> peer(const std::string& device_id) const;
  // Peer changes save like update() and hold for this run when the save fails: an unpaired device's token must
  // not work on, and a new pairing works until the program ends.
  void add_peer(const Peer& peer);
  void update_peer_endpoint(const std::string& device_id, const std::string& ip, int port);
  void remove_peer(const std::string& device_id);

  // A copy of the stored peers in their order, taken under the lock.
  std::vector<Peer> peers_snapshot() const;
  bool has_peers() const;

  // The exact text that save() writes for the current fields.
  std::string serialize() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void load_locked();
  void save_locked();
  std::string serialize_locked() const;
  // update() with mutex_ held.
  void commit_locked(const std::function<void(Settings&)>& change, OnSaveFailure on_failure);
  void write_waiting_history();

  const std::filesystem::path path_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_. Besides the settings: when a new history entry last caused a save,
  // whether history entries wait for a save, and whether the background writer's last try failed (the next
  // add_received_file then saves itself and reports it).
  Settings settings_;
  std::chrono::milliseconds history_interval_ = HISTORY_SAVE_INTERVAL;
  // Nothing until the first history save: the steady clock starts at the boot, so its epoch is not "long ago" on
  // a machine that came up minutes before.
  std::optional<std::chrono::steady_clock::time_point> last_history_save_;
  bool history_waiting_ = false;
  bool deferred_save_failed_ = false;
  bool stopping_ = false;
  std::condition_variable history_added_;
  std::thread history_writer_;  // started with the first deferred save
};

// Replaces `file` with `text` the way config.json is written: through NAME.tmp beside it, private (0600 on Linux)
// and on disk before it is renamed over `file`, so that a crash leaves the old or the new content, whole.
// Throws std::system_error carrying the path and the system's message.
void write_private_file(const std::filesystem::path& file, const std::string& text);

// A new random UUID in its 36-character text form.
std::string random_uuid();

// The computer's host name, or "Windows-PC" / "Linux-PC" when it is empty.
std::string default_device_name();

}  // namespace zd
