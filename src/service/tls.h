#pragma once
// TLS 1.3 between desktops paired through the code: each side proves its long-term Ed25519 key with a
// self-signed certificate; no CA and no host name count, only the key, checked against the pin after the
// handshake and before a byte of the request passes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/device_keys.h"
#include "service/http_socket.h"

namespace zd::tls {

// Whether this build can encrypt (it needs OpenSSL); without it desktops pair and talk the plain way.
bool available();

// The first byte of a TLS handshake record; no HTTP request starts with it.
inline constexpr unsigned char HANDSHAKE_BYTE = 0x16;

// An OpenSSL context with this device's key and certificate: TLS 1.3 only, a certificate required from the
// peer, no session tickets or resumption (every connection proves both keys anew).
class Context {
 public:
  Context(const DeviceKeyPair& key, bool server);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One TLS connection over a non-blocking socket that stays its owner's; sends never raise SIGPIPE.
class Session {
 public:
  Session(Context& context, httpd::NativeSocket socket, bool server);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The handshake; throws std::runtime_error (German) when it fails or the deadline passes.
  void handshake(const httpd::CutFlag& cut, httpd::SteadyTime deadline);
  // The peer's public key as hex (after the handshake).
  std::string peer_key() const;
  httpd::Io read_some(char* out, std::size_t size, const httpd::CutFlag& cut, httpd::SteadyTime deadline);
  void write_all(std::string_view bytes, const httpd::CutFlag& cut, httpd::SteadyTime deadline);
  // Sends the close notice (best effort, without waiting).
  void close_notify();
  bool has_buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server's stream for a connection that began with a handshake.
class TlsStream final : public httpd::ConnectionStream {
 public:
  TlsStream(Context& context, httpd::NativeSocket socket, const httpd::CutFlag& cut, httpd::SteadyTime deadline);
  httpd::Io read_some(char* out, std::size_t size, httpd::SteadyTime deadline) override;
  void write_all(std::string_view bytes, httpd::SteadyTime deadline) override;
  void end_sending() override;
  // The bytes on the socket are not the body's: no zero-copy moves.
  std::optional<httpd::NativeSocket> native_socket() const override { return std::nullopt; }
  httpd::Wait wait_readable(httpd::SteadyTime deadline) override;
  std::optional<std::string> peer_key() const override { return key_; }

 private:
  const httpd::NativeSocket socket_;
  const httpd::CutFlag& cut_;
  Session session_;
  std::string key_;
};

// The text for a paired desktop that presents another key than the one pinned at pairing.
std::string key_changed_text(const std::string& name);

}  // namespace zd::tls
