#include "service/tls.h"

#include <stdexcept>

#ifdef ZD_HAVE_TLS
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <sys/socket.h>
#endif

#include "common/hex.h"
#include "service/link_watch.h"

namespace zd::tls {

std::string key_changed_text(const std::string& name) {
  return "Der Schlüssel von " + name +
         " hat sich geändert. Die Verbindung wurde abgelehnt; bitte das Gerät neu koppeln, falls es neu "
         "eingerichtet wurde.";
}

#ifdef ZD_HAVE_TLS

namespace {

constexpr const char* HANDSHAKE_FAILED = "Die verschlüsselte Verbindung konnte nicht aufgebaut werden.";

// A socket BIO whose sends carry MSG_NOSIGNAL: a peer that closes early must not raise SIGPIPE for the process.
int bio_write(BIO* bio, const char* data, int size) {
  // The BIO's data pointer leads to Session::Impl::socket, set in the Session constructor, so the
  // descriptor is read through it at each call.
  const int fd = *static_cast<const httpd::NativeSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error report WANT_WRITE, on which drive waits and tries
  // again. Without it a full send buffer would look like a broken connection. EINTR takes the same
  // path.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  const int fd = *static_cast<const httpd::NativeSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  // As in bio_write, the flag turns "no data yet" into WANT_READ. A return of 0, the peer's end of
  // stream, gets no flag, so drive does not wait on it.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO during the handshake and takes a failure there as an error.
// Nothing is buffered here, so a flush has succeeded as soon as it is asked for; other commands
// get 0.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO whose init flag is not set.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The table is built once, on first use, and C++ guards that initialisation between threads.
// Sessions share it, so it is not freed.
BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zephyrdrop socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Every certificate passes the handshake: it is self-signed by design; its key is checked against the pin.
int accept_any(int, X509_STORE_CTX*) { return 1; }

}  // namespace

bool available() { return true; }

struct Context::Impl {
  SSL_CTX* ctx = nullptr;
};

// Key, certificate and context are created first and tested together, so that one failure path can
// release whichever of them exist.
Context::Context(const DeviceKeyPair& key, bool server) : impl_(std::make_unique<Impl>()) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  impl_->ctx = ctx;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size());
  X509* cert = X509_new();
  bool ok = ctx && pkey && cert;
  if (ok) {
    // X.509 counts versions from zero: 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a day back keeps the certificate from being "not yet valid" on a clock running
    // somewhat behind. accept_any passes wrong dates too.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    // Takes days instead of seconds: 36500 days are 3,153,600,000 seconds, more than a 32-bit long
    // can hold.
    X509_time_adj_ex(X509_getm_notAfter(cert), 36500, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zephyrdrop"), -1, -1,
                               0);
    // Issuer equal to subject is what marks the certificate as self-signed.
    X509_set_issuer_name(cert, name);
    // Ed25519 does its own hashing, so X509_sign must get no digest. It returns the signature's
    // size, hence the test for > 0 where the other calls return 1. Minimum and maximum set to the
    // same version rule out any other.
    ok = X509_set_pubkey(cert, pkey) == 1 && X509_sign(cert, pkey, nullptr) > 0 &&
         SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  }
  // The context holds its own references to both by now, so these calls give up just the local
  // ones. Both accept null.
  X509_free(cert);
  EVP_PKEY_free(pkey);
  // A constructor that throws does not get its destructor run, so the context has to be freed
  // here.
  if (!ok) {
    SSL_CTX_free(ctx);
    impl_->ctx = nullptr;
    throw std::runtime_error(HANDSHAKE_FAILED);
  }
  // VERIFY_PEER makes a server ask for the client's certificate, and the second flag ends the
  // handshake if none comes. Although accept_any passes any certificate, TLS still requires a
  // signature made with its private key, so a copied certificate alone does not get through.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  // An end without close notice ends the stream like one with it: HTTP framing tells a cut answer.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Partial writes let SSL_write_ex return after one record, which write_all's loop relies on; the
  // second mode allows a repeated write to come from another buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Context::~Context() { SSL_CTX_free(impl_->ctx); }

struct Session::Impl {
  SSL* ssl = nullptr;
  // The BIO keeps a pointer to this field. Impl sits on the heap, so the address holds for the
  // Session's whole life.
  httpd::NativeSocket socket;
  bool server = false;

  // Runs one OpenSSL step until it completes, waiting on the socket as it asks; its result, or <= 0 with the
  // error kind in `error`.
  template <typename Step>
  int drive(Step step, const httpd::CutFlag& cut, httpd::SteadyTime deadline, int& error, httpd::Wait& waited) {
    // Callers read `waited` to tell a failed wait from a failed TLS step, so it starts as ready
    // and changes just when a wait was made.
    waited = httpd::Wait::ready;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue; an old entry left there would turn a
      // plain WANT_READ into a fatal error.
      ERR_clear_error();
      const int r = step();
      if (r > 0) return r;
      error = SSL_get_error(ssl, r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return r;
      // The direction comes from OpenSSL, not from the caller: a read may need to send first, and
      // a write may need to receive.
      waited = httpd::wait_for_socket(socket, cut, error == SSL_ERROR_WANT_WRITE, deadline);
      if (waited != httpd::Wait::ready) return r;
    }
  }
};

Session::Session(Context& context, httpd::NativeSocket socket, bool server) : impl_(std::make_unique<Impl>()) {
  impl_->socket = socket;
  impl_->server = server;
  impl_->ssl = SSL_new(context.impl().ctx);
  BIO* bio = BIO_new(socket_method());
  // Neither object owns the other yet, so both are freed here; each call accepts null.
  if (!impl_->ssl || !bio) {
    BIO_free(bio);
    SSL_free(impl_->ssl);
    throw std::runtime_error(HANDSHAKE_FAILED);
  }
  // The session's own copy of the descriptor: it lives as long as the BIO.
  BIO_set_data(bio, &impl_->socket);
  // Passing the same BIO for both directions hands over a single reference. From here SSL_free
  // releases the BIO too, but not the socket, which the BIO does not close.
  SSL_set_bio(impl_->ssl, bio, bio);
  if (server)
    SSL_set_accept_state(impl_->ssl);
  else
    SSL_set_connect_state(impl_->ssl);
}

Session::~Session() { SSL_free(impl_->ssl); }

void Session::handshake(const httpd::CutFlag& cut, httpd::SteadyTime deadline) {
  int error = 0;
  httpd::Wait waited{};
  if (impl_->drive([&] { return SSL_do_handshake(impl_->ssl); }, cut, deadline, error, waited) <= 0)
    throw std::runtime_error(HANDSHAKE_FAILED);
  // peer_key is empty for a key that is not Ed25519, so such a peer is turned away here and later
  // callers find a key to compare.
  if (SSL_version(impl_->ssl) != TLS1_3_VERSION || peer_key().empty()) throw std::runtime_error(HANDSHAKE_FAILED);
}

// Certificate and key are borrowed from the session, so nothing is freed. Empty means no
// certificate, another key type or a raw key that is not 32 bytes long.
std::string Session::peer_key() const {
  X509* cert = SSL_get0_peer_certificate(impl_->ssl);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return {};
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) return {};
  return hex_text(raw, size);
}

httpd::Io Session::read_some(char* out, std::size_t size, const httpd::CutFlag& cut, httpd::SteadyTime deadline) {
  httpd::Io io;
  int error = 0;
  httpd::Wait waited{};
  std::size_t got = 0;
  const int r = impl_->drive([&] { return SSL_read_ex(impl_->ssl, out, size, &got); }, cut, deadline, error, waited);
  if (r > 0) {
    io.bytes = got;
  } else if (waited == httpd::Wait::timed_out) {
    io.timed_out = true;
  } else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
    io.ended = true;
  } else {
    // A record that does not authenticate (changed, replayed, cut) ends the connection as an error.
    io.error = error == SSL_ERROR_SYSCALL ? errno : ECONNABORTED;
    // An error of 0 would leave a failed read with neither bytes nor a reason.
    if (io.error == 0) io.error = ECONNRESET;
  }
  return io;
}

void Session::write_all(std::string_view bytes, const httpd::CutFlag& cut, httpd::SteadyTime deadline) {
  while (!bytes.empty()) {
    int error = 0;
    httpd::Wait waited{};
    std::size_t sent = 0;
    // Sends at most one TLS record (16 KB of data) per success, so 40,000 bytes take at least
    // three rounds.
    const int r = impl_->drive([&] { return SSL_write_ex(impl_->ssl, bytes.data(), bytes.size(), &sent); }, cut,
                               deadline, error, waited);
    if (r <= 0) {
      // The link went while the connection stood: the same failure as on a plain connection, so that both
      // ends name it alike ("Verbindung zu … unterbrochen.").
      if (waited == httpd::Wait::timed_out) throw ConnectionLost("Zeitüberschreitung beim Senden.", true);
      const bool silent = error == SSL_ERROR_SYSCALL && errno == ETIMEDOUT;
      throw ConnectionLost("Die verschlüsselte Verbindung wurde unterbrochen.", silent);
    }
    bytes.remove_prefix(sent);
  }
}

// One SSL_shutdown call sends the notice without waiting for the peer's own; its result is ignored
// on purpose, as the connection is ending.
void Session::close_notify() {
  ERR_clear_error();
  SSL_shutdown(impl_->ssl);
}

bool Session::has_buffered() const { return SSL_pending(impl_->ssl) > 0; }

#else

bool available() { return false; }
struct Context::Impl {};
// Since this throws, no Context exists in this build and no Session can follow; the methods below
// are there to satisfy the linker.
Context::Context(const DeviceKeyPair&, bool) { throw std::runtime_error("TLS fehlt in dieser Ausgabe."); }
Context::~Context() = default;
struct Session::Impl {};
Session::Session(Context&, httpd::NativeSocket, bool) { throw std::runtime_error("TLS fehlt in dieser Ausgabe."); }
Session::~Session() = default;
void Session::handshake(const httpd::CutFlag&, httpd::SteadyTime) {}
std::string Session::peer_key() const { return {}; }
httpd::Io Session::read_some(char*, std::size_t, const httpd::CutFlag&, httpd::SteadyTime) { return {}; }
void Session::write_all(std::string_view, const httpd::CutFlag&, httpd::SteadyTime) {}
void Session::close_notify() {}
bool Session::has_buffered() const { return false; }

#endif

// The handshake runs inside the constructor, so a TlsStream that exists has a proven peer key.
// `cut` is kept by reference and must outlive the stream.
TlsStream::TlsStream(Context& context, httpd::NativeSocket socket, const httpd::CutFlag& cut,
                     httpd::SteadyTime deadline)
    : socket_(socket), cut_(cut), session_(context, socket, true) {
  session_.handshake(cut_, deadline);
  key_ = session_.peer_key();
}

httpd::Io TlsStream::read_some(char* out, std::size_t size, httpd::SteadyTime deadline) {
  return session_.read_some(out, size, cut_, deadline);
}

void TlsStream::write_all(std::string_view bytes, httpd::SteadyTime deadline) {
  session_.write_all(bytes, cut_, deadline);
}

// The notice goes first, because it is itself data sent over the socket.
void TlsStream::end_sending() {
  session_.close_notify();
  httpd::end_sending(socket_);
}

httpd::Wait TlsStream::wait_readable(httpd::SteadyTime deadline) {
  // One record can hold more than a read took: after reading 4,096 of 16,384 bytes, 12,288 wait
  // decrypted inside OpenSSL while the socket may be silent. Waiting on the socket alone could
  // then stall until the deadline.
  if (session_.has_buffered()) return httpd::Wait::ready;
  return httpd::wait_for_socket(socket_, cut_, false, deadline);
}

}  // namespace zd::tls
