#pragma once
// This device's long-term key pair (Ed25519, the identity that TLS between desktops proves) and the keys of the
// desktops paired with it through the code-keyed exchange.
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zd {

// The private key's 32-byte seed as hex, kept with the control secret's rules (0600, this user's own plain file).
inline constexpr const char* DEVICE_KEY_FILE = "device.key";
// The pinned keys: {"version": 1, "keys": {device id: public key as hex}}. A file of its own, so that
// config.json keeps its format and a version that does not know pinned keys reads and writes it as before.
inline constexpr const char* PINNED_KEYS_FILE = "pinned_keys.json";

struct DeviceKeyPair {
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> public_key{};
  std::string public_hex() const;
};

// The key pair of the settings folder `folder`, made when missing. Throws std::runtime_error (German) when the
// file is unusable: a link, someone else's, readable by group or others, or not 64 hex digits.
DeviceKeyPair load_or_create_device_key(const std::filesystem::path& folder);

// Thread-safe; the file is read on first use and written (atomically) on every change. Its lock is held only
// for its own data (the bottom of the runtime's lock order).
class PinnedKeys {
 public:
  explicit PinnedKeys(std::filesystem::path file);
  // The pinned public key (hex) of `device_id`, or none when the device was paired without the exchange.
  std::optional<std::string> key_of(const std::string& device_id);
  // Pins `public_hex` for `device_id`, replacing an earlier key. Throws (German) when it cannot be saved.
  void pin(const std::string& device_id, const std::string& public_hex);
  // Drops the pin (the device was paired again the old way, so it is no longer expected to encrypt).
  void forget(const std::string& device_id);

 private:
  void load_locked();
  void save_locked() const;

  const std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::string> keys_;
};

// Whether `text` is a public key as pinned: 64 lower-case hex digits.
bool is_key_hex(const std::string& text);

}  // namespace zd
