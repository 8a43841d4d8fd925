#include "service/http_client.h"

#ifdef __linux__
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#endif
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "common/system_text.h"
#include "service/io_deadline.h"
#include "service/tls.h"
#include "service/link_watch.h"

namespace zd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Answers of our peers are small JSON objects; this only keeps a misbehaving peer from filling the memory.
constexpr std::uint64_t ANSWER_BODY_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t READ_PIECE = 64 * 1024;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

#ifdef __linux__
// Blocks SIGPIPE for the calling thread while it lives; a SIGPIPE raised meanwhile by this thread is consumed.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~PipeSignalHeld() {
    if (!blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
};
#endif

struct ClientConnection::Impl {
  std::string host;
  std::uint16_t port = 0;
  double timeout = 0.0;
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bool nonblocking = false;
  // Set for an encrypted connection: every byte then passes through it.
  std::unique_ptr<tls::Session> session;
  const httpd::CutFlag never_cut{false};

  httpd::SteadyTime deadline_now() const { return httpd::after(timeout); }

  void start_tls(const TlsPeer& peer) {
    boost::system::error_code error;
    socket.non_blocking(true, error);
    if (error) fail("Verbindung zu", error);
    nonblocking = true;
    session = std::make_unique<tls::Session>(*peer.context, socket.native_handle(), false);
    session->handshake(never_cut, deadline_now());
    if (session->peer_key() != peer.key) throw std::runtime_error(tls::key_changed_text(peer.name));
  }
  bool connected = false;

  std::string where() const { return host + ":" + std::to_string(port); }

  // Once connected, every failure of the connection means the link to the peer went (ConnectionLost).
  [[noreturn]] void fail_timeout() const {
    const std::string text = "Zeitüberschreitung bei " + where() + ".";
    if (connected) throw ConnectionLost(text, true);
    throw std::runtime_error(text);
  }
  [[noreturn]] void fail(const std::string& what, const boost::system::error_code& error) const {
    const std::string text = what + " " + where() + " " + "fehlgeschlagen: " + system_error_text(error);
    if (connected) throw ConnectionLost(text, error == asio::error::timed_out);
    throw std::runtime_error(text);
  }

  void cancel() {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  void connect() {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code error;
    auto address = asio::ip::make_address(host, error);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    if (!error) {
      endpoints.emplace_back(address, port);
    } else {
      tcp::resolver resolver(io);
      tcp::resolver::results_type results;
      auto r = detail::run_with_deadline(
          io, timeout,
          [&](auto done) {
            resolver.async_resolve(host, std::to_string(port), [&results, done](const auto& e, auto found) {
              results = found;
              done(e, 0);
            });
          },
          [&] { resolver.cancel(); });
      if (r.timed_out) fail_timeout();
      if (r.error) fail("Verbindung zu", r.error);
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    auto r = detail::run_with_deadline(
        io, left,
        [&](auto done) { asio::async_connect(socket, endpoints, [done](const auto& e, const auto&) { done(e, 0); }); },
        [&] { cancel(); });
    if (r.timed_out) fail_timeout();
    if (r.error) fail("Verbindung zu", r.error);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    watch_link(static_cast<std::uintptr_t>(socket.native_handle()));
    connected = true;
  }

  // Writes all bytes. The socket is tried without waiting first, with everything that is left, so that a
  // large piece costs a few system calls instead of one round through the io_context per 64 KiB; only when
  // the socket buffer is full does the thread wait, and all waits of one write share its deadline.
  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (session) return session->write_all(bytes, never_cut, deadline_now());
    if (!nonblocking) {
      boost::system::error_code error;
      socket.non_blocking(true, error);
      nonblocking = !error;
    }
    if (!nonblocking) return write_waiting(bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!bytes.empty()) {
      boost::system::error_code error;
      const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(n);
      if (!error || error == asio::error::interrupted) continue;
      if (error != asio::error::would_block && error != asio::error::try_again) fail("Senden an", error);
      wait_writable(deadline);
    }
  }

  // A full socket buffer: waits until it takes more, within the operation's deadline.
  void wait_writable(auto deadline) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) fail_timeout();
    auto r = detail::run_with_deadline(
        io, left, [&](auto done) { socket.async_wait(tcp::socket::wait_write, [done](const auto& e) { done(e, 0); }); },
        [&] { cancel(); });
    if (r.timed_out) fail_timeout();
    if (r.error) fail("Senden an", r.error);
  }

#ifdef __linux__
  std::optional<std::size_t> send_file_part(int fd, std::int64_t offset, std::size_t size) {
    if (session) return std::nullopt;  // the file's bytes must be encrypted on their way
    if (!nonblocking) {
      boost::system::error_code error;
      socket.non_blocking(true, error);
      nonblocking = !error;
    }
    if (!nonblocking) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // sendfile has no MSG_NOSIGNAL: a receiver that closes early would raise SIGPIPE for the whole process.
    // The signal is held back for this thread meanwhile and one that came from here is taken away again.
    const PipeSignalHeld held;
    off_t position = static_cast<off_t>(offset);
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::sendfile(socket.native_handle(), fd, &position, size - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;  // the end of the file
      if (errno == EINTR) continue;
      if (sent == 0 && (errno == EINVAL || errno == ENOSYS)) return std::nullopt;
      if (errno != EAGAIN) {
        const int code = errno;
        // EIO and the like come from the file, the rest from the connection.
        if (code == EIO || code == ENOMEM)
          throw std::runtime_error(system_error_text(std::error_code(code, std::system_category())));
        fail("Senden an", boost::system::error_code(code, boost::system::system_category()));
      }
      wait_writable(deadline);
    }
    return sent;
  }
#endif

  void write_waiting(std::string_view bytes) {
    auto r = detail::run_with_deadline(
        io, timeout,
        [&](auto done) {
          asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                            [done](const auto& e, std::size_t n) { done(e, n); });
        },
        [&] { cancel(); });
    if (r.timed_out) fail_timeout();
    if (r.error) fail("Senden an", r.error);
  }

  // One read from the socket into the buffer; 0 at the end of the stream.
  std::size_t read_more() {
    auto space = buffer.prepare(READ_PIECE);
    if (session) {
      const httpd::Io got =
          session->read_some(static_cast<char*>(space.data()), space.size(), never_cut, deadline_now());
      if (got.timed_out) fail_timeout();
      if (got.error != 0) fail("Empfang von", boost::system::error_code(got.error, boost::system::system_category()));
      buffer.commit(got.bytes);
      return got.bytes;
    }
    auto r = detail::run_with_deadline(
        io, timeout,
        [&](auto done) { socket.async_read_some(space, [done](const auto& e, std::size_t n) { done(e, n); }); },
        [&] { cancel(); });
    if (r.timed_out) fail_timeout();
    if (r.error == asio::error::eof) return 0;
    if (r.error) fail("Empfang von", r.error);
    buffer.commit(r.bytes);
    return r.bytes;
  }

  HttpAnswer read_answer() {
    for (;;) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(ANSWER_BODY_LIMIT);
      while (!parser.is_done()) {
        boost::system::error_code error;
        if (buffer.size() > 0) {
          auto used = parser.put(buffer.data(), error);
          buffer.consume(used);
          if (!error && used > 0) continue;
          if (error && error != http::error::need_more) fail_parse(error);
          if (parser.is_done()) break;
        }
        if (read_more() == 0) {
          // put_eof must not see a parser that got nothing: it would take that for a complete answer.
          if (parser.got_some()) parser.put_eof(error);
          if (!parser.got_some() || error == http::error::partial_message) {
            throw ConnectionLost("Verbindung zu " + where() + " wurde vorzeitig beendet.");
          }
          if (error) fail_parse(error);
        }
      }
      auto answer = parser.release();
      unsigned status = answer.result_int();
      // An interim answer (100 Continue and the like) precedes the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      return HttpAnswer{status, std::move(answer.body())};
    }
  }

  [[noreturn]] void fail_parse(const boost::system::error_code& error) const {
    if (error == http::error::body_limit) throw std::runtime_error("Antwort von " + where() + " ist zu groß.");
    // The parser's own words ("bad field", ...) are English and say nothing to the user.
    throw std::runtime_error("Ungültige Antwort von " + where() + ".");
  }
};

ClientConnection::ClientConnection(const std::string& host, std::uint16_t port, double timeout_seconds,
                                   const TlsPeer* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  impl_->port = port;
  impl_->timeout = timeout_seconds;
  impl_->connect();
  if (tls) impl_->start_tls(*tls);
}

ClientConnection::~ClientConnection() {
  if (impl_->session) impl_->session->close_notify();
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

void ClientConnection::abort() {
  // The system call, not the socket object's: the object belongs to the thread that is blocked in it.
#ifdef _WIN32
  ::shutdown(impl_->socket.native_handle(), SD_BOTH);
#else
  ::shutdown(impl_->socket.native_handle(), SHUT_RDWR);
#endif
}

void ClientConnection::send_head(std::string_view method, std::string_view target, const HeaderList& headers) {
  // A line break inside a field would let a value smuggle in headers or a second request.
  bool bad = has_line_break(method) || has_line_break(target) || method.empty() || target.empty();
  for (const auto& [name, value] : headers) bad = bad || has_line_break(name) || has_line_break(value) || name.empty();
  if (bad) throw std::runtime_error("Ungültige Anfrage an " + impl_->where() + ".");
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool v6 = impl_->host.find(':') != std::string::npos;
  head.append("Host: ")
      .append(v6 ? "[" + impl_->host + "]" : impl_->host)
      .append(":")
      .append(std::to_string(impl_->port))
      .append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  impl_->write(head);
}

void ClientConnection::send_body(std::string_view bytes) { impl_->write(bytes); }

std::optional<std::size_t> ClientConnection::send_file_part(int fd, std::int64_t offset, std::size_t size) {
#ifdef __linux__
  return impl_->send_file_part(fd, offset, size);
#else
  (void)fd;
  (void)offset;
  (void)size;
  return std::nullopt;
#endif
}

HttpAnswer ClientConnection::read_answer() { return impl_->read_answer(); }

HttpAnswer http_request(const std::string& host, std::uint16_t port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body, double timeout_seconds, const TlsPeer* tls) {
  ClientConnection connection(host, port, timeout_seconds, tls);
  connection.send_head(method, target, headers);
  connection.send_body(body);
  return connection.read_answer();
}

}  // namespace zd
