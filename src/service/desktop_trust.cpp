/*
 * Supplies the key, the TLS contexts and the peer data for encrypted traffic between desktops, and
 * holds code-keyed pairings between their two requests. tls_peer looks up the pin first and only
 * then goes through client_context to own_key, so an unpinned device costs no key file access. The
 * key and the pending pairings share mutex_, the contexts have contexts_mutex_, and the two are
 * not held together.
 */
#include "service/desktop_trust.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "service/tls.h"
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

namespace {

// Fetches the key before locking, so that contexts_mutex_ is not held while own_key locks and
// reads its file. When two first callers race, the second finds the slot filled and shares that
// context.
std::shared_ptr<tls::Context> made_once(std::mutex& mutex, std::shared_ptr<tls::Context>& slot,
                                        const std::function<DeviceKeyPair()>& key, bool server) {
  if (!tls::available()) return nullptr;
  const DeviceKeyPair own = key();
  std::lock_guard lock(mutex);
  if (!slot) slot = std::make_shared<tls::Context>(own, server);
  return slot;
}

}  // namespace

std::shared_ptr<tls::Context> DesktopTrust::server_context() {
  try {
    return made_once(
        contexts_mutex_, server_context_, [this] { return own_key(); }, true);
  } catch (const std::exception&) {
    return nullptr;  // asked again with the next connection: the owner may mend the key file meanwhile
  }
}

// An unusable key file throws through here to the caller of tls_peer, where server_context returns
// null.
std::shared_ptr<tls::Context> DesktopTrust::client_context() {
  return made_once(
      contexts_mutex_, client_context_, [this] { return own_key(); }, false);
}

std::optional<TlsPeer> DesktopTrust::tls_peer(const std::string& device_id, const std::string& name) {
  std::optional<std::string> key = pins_.key_of(device_id);
  if (!key) return std::nullopt;
  TlsPeer peer;
  peer.context = client_context();
  // A pinned device is never spoken to in clear, even by a build that cannot encrypt.
  if (!peer.context) throw std::runtime_error("Diese Ausgabe kann nicht verschlüsselt senden.");
  peer.key = *key;
  peer.name = name;
  return peer;
}

std::string DesktopTrust::keep(Pending pending, double now) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.started > PENDING_LIFETIME; });
  // Room is made before the insert: with 16 kept, the oldest goes and the new one is the
  // sixteenth.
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

std::optional<DesktopTrust::Pending> DesktopTrust::take(const std::string& id, const std::string& address, double now) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end() || found->second.address != address) return std::nullopt;
  Pending pending = std::move(found->second);
  pending_.erase(found);
  // Tested after the erase, so a late confirmation uses the pairing up too; an age of exactly 30
  // seconds still passes.
  if (now - pending.started > PENDING_LIFETIME) return std::nullopt;
  return pending;
}

}  // namespace zd
