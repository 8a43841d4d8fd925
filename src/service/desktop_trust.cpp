#include "service/desktop_trust.h"

#include <algorithm>

#include "storage/random.h"

namespace zd {

DesktopTrust::DesktopTrust(std::filesystem::path folder)
    : folder_(std::move(folder)), pins_(folder_ / PINNED_KEYS_FILE) {}

DesktopTrust::~DesktopTrust() = default;

DeviceKeyPair DesktopTrust::own_key() {
  std::lock_guard lock(mutex_);
  if (!key_) key_ = load_or_create_device_key(folder_);
  return *key_;
}

std::string DesktopTrust::keep(Pending pending, double now) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.started > PENDING_LIFETIME; });
  while (pending_.size() >= MAX_PENDING) {
    const auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    pending_.erase(oldest);
  }
  pending.started = now;
  std::string id = random_hex_id();
  pending_.emplace(id, std::move(pending));
  return id;
}

std::optional<DesktopTrust::Pending> DesktopTrust::take(const std::string& id, double now) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  Pending pending = std::move(found->second);
  pending_.erase(found);
  if (now - pending.started > PENDING_LIFETIME) return std::nullopt;
  return pending;
}

}  // namespace zd
