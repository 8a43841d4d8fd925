/*
 * Derives this device's Ed25519 pair from the stored seed, and keeps the pinned keys in a map
 * backed by a JSON file. PinnedKeys reads that file at the first call and works from memory
 * afterwards; a change is made in memory, then the file is replaced whole. The methods ending in
 * _locked need mutex_ held by the caller and must not take it again, as it is not recursive.
 */
#include "service/device_keys.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/hex.h"
#include "service/control_secret.h"
#include "storage/files.h"
#include "storage/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

std::array<unsigned char, 32> from_hex(const std::string& text) {
  std::array<unsigned char, 32> bytes{};
  std::size_t used = 0;
  // Too long a text or a foreign character makes the decoder fail, but too short a text does not,
  // hence the count: 62 digits give only 31 bytes.
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &used, nullptr) != 0 ||
      used != bytes.size()) {
    throw std::runtime_error("Ungültiger Schlüssel.");
  }
  return bytes;
}

}  // namespace

bool is_key_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string DeviceKeyPair::public_hex() const { return hex_text(public_key.data(), public_key.size()); }

DeviceKeyPair load_or_create_device_key(const fs::path& folder) {
  std::string text = load_or_create_secret_file(folder, DEVICE_KEY_FILE);
  DeviceKeyPair pair;
  pair.seed = from_hex(text);
  // Only the seed and the public key leave this function; the hex text and the expanded secret
  // key, which the seed can yield again, are wiped.
  sodium_memzero(text.data(), text.size());
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pair.public_key.data(), secret, pair.seed.data());
  sodium_memzero(secret, sizeof secret);
  return pair;
}

PinnedKeys::PinnedKeys(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> PinnedKeys::key_of(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  const auto found = keys_.find(device_id);
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

void PinnedKeys::pin(const std::string& device_id, const std::string& public_hex) {
  if (!is_key_hex(public_hex)) throw std::runtime_error("Ungültiger Schlüssel.");
  std::lock_guard lock(mutex_);
  load_locked();
  // Copies the whole map, so that a failed save brings back a replaced key as well as removing a
  // new one.
  const auto before = keys_;
  keys_[device_id] = public_hex;
  try {
    save_locked();
  } catch (...) {
    keys_ = before;
    throw;
  }
}

void PinnedKeys::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  // An unknown id leaves the file unwritten.
  if (keys_.erase(device_id) == 0) return;
  save_locked();
}

void PinnedKeys::load_locked() {
  if (loaded_) return;
  std::ifstream in(file_, std::ios::binary);
  loaded_ = true;
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  // A damaged file pins nothing rather than stopping the service; the next pin writes it whole again.
  const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("keys") || !parsed["keys"].is_object()) return;
  // The type is tested first because get throws on a non-string; a bad entry is skipped and the
  // others still count.
  for (const auto& [id, key] : parsed["keys"].items())
    if (key.is_string() && is_key_hex(key.get<std::string>())) keys_[id] = key.get<std::string>();
}

void PinnedKeys::save_locked() const {
  nlohmann::ordered_json out;
  out["version"] = 1;
  out["keys"] = nlohmann::ordered_json::object();
  for (const auto& [id, key] : keys_) out["keys"][id] = key;
  const std::string text = out.dump(2) + "\n";
  create_private_folders(file_.parent_path());
  // Lies in the same folder, so that the rename stays within one file system and can swap the file
  // in one step.
  const fs::path temporary = file_.parent_path() / (file_.filename().string() + "." + random_hex_id() + ".tmp");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw std::runtime_error("Die Schlüssel der gekoppelten Geräte konnten nicht gespeichert werden.");
    }
  }
  std::error_code error;
  // The block above has closed the stream by now; Windows would refuse to rename the file while it
  // is open.
  fs::rename(temporary, file_, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error("Die Schlüssel der gekoppelten Geräte konnten nicht gespeichert werden.");
  }
}

}  // namespace zd
