#pragma once
// What encryption between desktops keeps: this device's key pair, the pinned keys of paired desktops and the
// code-keyed pairings under way on the answering side.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/device_keys.h"
#include "service/http_client.h"
#include "service/spake2.h"

namespace zd {

namespace tls {
class Context;
}

// The code-keyed pairing's two requests, and the contexts that its sealed request and answer are bound to.
inline constexpr const char* PAKE_START_PATH = "/pair/spake2";
inline constexpr const char* PAKE_CONFIRM_PATH = "/pair/spake2/confirm";
inline constexpr std::string_view SEALED_PAIR_REQUEST = "zephyrdrop pair request";
inline constexpr std::string_view SEALED_PAIR_ANSWER = "zephyrdrop pair answer";
// A pinned device is paired again only through the code-keyed exchange: the asking side's text, and the one
// that the answering side sends back to a plain pairing that claims a pinned id.
inline constexpr const char* NO_PLAIN_REPAIR_TEXT =
    "Das Gerät bietet keine verschlüsselte Kopplung mehr an; die Kopplung wird nicht unverschlüsselt wiederholt.";
inline constexpr const char* PINNED_PAIRS_ENCRYPTED_TEXT =
    "Dieses Gerät ist dort verschlüsselt gekoppelt und wird nicht unverschlüsselt neu gekoppelt. Bitte dort "
    "zuerst die Kopplung aufheben.";

class DesktopTrust {
 public:
  explicit DesktopTrust(std::filesystem::path folder);
  ~DesktopTrust();

  // Loaded (made when missing) on first use; throws std::runtime_error (German) when the file is unusable.
  DeviceKeyPair own_key();
  PinnedKeys& pins() { return pins_; }
  // The TLS contexts with this device's key (made on first use; nothing when the build has no TLS or the key
  // file is unusable).
  std::shared_ptr<tls::Context> server_context();
  std::shared_ptr<tls::Context> client_context();
  // How a request to `device_id` must go: encrypted to its pinned key, or (nothing) plain.
  std::optional<TlsPeer> tls_peer(const std::string& device_id, const std::string& name);

  // A code-keyed pairing between its two requests: the exchange, its code and who asked.
  struct Pending {
    std::unique_ptr<pake::Spake2> exchange;
    std::string code;
    std::string device_id;
    std::string address;   // where the first request came from
    double started = 0.0;  // monotonic
  };
  // Keeps `pending` for PENDING_LIFETIME under a new random id (the oldest goes beyond MAX_PENDING).
  std::string keep(Pending pending, double now);
  // The pairing of `id`, taken out (each is confirmed at most once); nothing when unknown or too old, or when
  // `address` is not where it began (that leaves it for its own device: its id travels in clear).
  std::optional<Pending> take(const std::string& id, const std::string& address, double now);

  static constexpr double PENDING_LIFETIME = 30.0;
  static constexpr std::size_t MAX_PENDING = 16;

 private:
  const std::filesystem::path folder_;
  PinnedKeys pins_;
  std::mutex mutex_;  // own data only: the key and the pending pairings
  std::optional<DeviceKeyPair> key_;
  std::map<std::string, Pending> pending_;
  std::mutex contexts_mutex_;  // own data only
  std::shared_ptr<tls::Context> server_context_;
  std::shared_ptr<tls::Context> client_context_;
};

}  // namespace zd
