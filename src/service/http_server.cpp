#include "service/http_server.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/constants.h"
#include "common/json_text.h"
#include "service/io_deadline.h"

namespace zd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t READ_PIECE = 64 * 1024;
// The pipe that splices a body into its file; the system's limit for unprivileged users is 1 MiB by default.
constexpr int SPLICE_PIPE_SIZE = 1024 * 1024;
// After the answer, bytes the peer still sends are read and dropped for a short while, so that closing a
// socket with unread data does not reset the connection before the peer has read the answer.
constexpr double LINGER_SECONDS = 1.0;
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
// A failed accept (out of file descriptors, say) is retried after this pause instead of spinning.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);

std::string server_header() { return std::string(APP_NAME) + "/" + std::string(APP_VERSION); }

std::string reason_of(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// A short plain-text answer of the HTTP layer itself (bad request, unsupported method).
std::string plain_answer_bytes(unsigned status) {
  std::string reason = reason_of(status);
  std::string body = std::to_string(status) + " " + reason + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Server: " + server_header() + "\r\n";
  out += "Date: " + http_date_now() + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What every connection thread shares with the server and keeps alive on its own.
struct Shared {
  HttpServerOptions options;
  HttpServer::Route route;
  std::atomic<std::size_t> active{0};
};

// One accepted connection with the io_context that only its own thread runs.
struct Connection {
  asio::io_context io;
  tcp::socket socket{io};
};

class SocketExchange : public Exchange {
 public:
  SocketExchange(Shared& shared, Connection& connection) : shared_(shared), connection_(connection) {
    boost::system::error_code error;
    auto endpoint = connection_.socket.remote_endpoint(error);
    if (!error) remote_ = address_text(endpoint.address());
  }

  // Reads the request head. Returns false when the peer went away or stayed silent, or when the head was
  // unparsable (then a 400 has been written).
  bool read_head() {
    http::request_parser<http::empty_body> parser;
    // Each route applies its own body limit; the parser must not refuse a large Content-Length.
    parser.body_limit(boost::none);
    while (!parser.is_header_done()) {
      if (buffer_.size() > 0) {
        boost::system::error_code error;
        auto used = parser.put(buffer_.data(), error);
        buffer_.consume(used);
        if (parser.is_header_done()) break;
        if (error && error != http::error::need_more) {
          write_quietly(plain_answer_bytes(400));
          return false;
        }
        if (!error && used > 0) continue;
      }
      auto r = read_socket();
      if (r.timed_out || r.error) return false;
    }
    head_ = parser.release();
    return true;
  }

  const RequestHead& head() const override { return head_; }
  std::string remote_address() const override { return remote_; }

  std::size_t read_some(char* buffer, std::size_t size) override {
    if (size == 0) return 0;
    answer_continue();
    // Bytes that came in with the head are handed out first; after them the body goes straight from the
    // socket into the caller's buffer, in reads as large as the caller asks for.
    if (buffer_.size() > 0) {
      auto n = std::min(size, buffer_.size());
      asio::buffer_copy(asio::buffer(buffer, n), buffer_.data());
      buffer_.consume(n);
      return n;
    }
    if (ended_) return 0;
    auto r = read_into(asio::buffer(buffer, size), shared_.options.idle_timeout);
    if (r.timed_out) throw std::runtime_error("Zeitüberschreitung beim Empfang der Anfrage.");
    if (r.error == asio::error::eof) {
      ended_ = true;
      return 0;
    }
    if (r.error) throw std::runtime_error("Verbindung unterbrochen: " + r.error.message());
    return r.bytes;
  }

#ifdef __linux__
  std::optional<std::size_t> read_into_file(int fd, std::size_t size) override {
    if (size == 0) return 0;
    if (splice_refused_) return std::nullopt;
    answer_continue();
    // Bytes that came in with the head are written as they are.
    if (buffer_.size() > 0) {
      const auto n = std::min(size, buffer_.size());
      write_file(fd, static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
      return n;
    }
    if (ended_) return 0;
    if (!pipe_.open()) {
      splice_refused_ = true;
      return std::nullopt;
    }
    auto& socket = connection_.socket;
    std::size_t moved = 0;
    for (;;) {
      const ssize_t n = ::splice(socket.native_handle(), nullptr, pipe_.write_end, nullptr,
                                 std::min(size, pipe_.capacity), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        moved = static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) {
        ended_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        // Nothing was taken from the socket: the caller reads the ordinary way.
        splice_refused_ = true;
        return std::nullopt;
      }
      if (errno != EAGAIN) {
        throw std::runtime_error("Verbindung unterbrochen: " + std::system_category().message(errno));
      }
      auto r = detail::run_with_deadline(
          connection_.io, shared_.options.idle_timeout,
          [&](auto done) { socket.async_wait(tcp::socket::wait_read, [done](const auto& e) { done(e, 0); }); },
          [&] {
            boost::system::error_code ignored;
            socket.cancel(ignored);
          });
      if (r.timed_out) throw std::runtime_error("Zeitüberschreitung beim Empfang der Anfrage.");
      if (r.error) throw std::runtime_error("Verbindung unterbrochen: " + r.error.message());
    }
    pipe_.drain_into(fd, moved);
    return moved;
  }
#endif

  void send_json(unsigned status, const nlohmann::ordered_json& payload) override {
    if (answered_) throw std::logic_error("answer already sent");
    answered_ = true;
    write(json_answer_bytes(status, payload, http_date_now()));
  }
  bool answered() const override { return answered_; }

  void send_plain(unsigned status) {
    answered_ = true;
    write_quietly(plain_answer_bytes(status));
  }

  // Ends the connection: our side is shut down first, then what the peer still sends is dropped briefly.
  void finish() {
    auto& socket = connection_.socket;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (!ended_) {
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(std::min(LINGER_SECONDS, shared_.options.idle_timeout));
      std::size_t dropped = 0;
      while (dropped < LINGER_BYTES) {
        double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        buffer_.clear();
        auto r = read_socket(left);
        if (r.timed_out || r.error) break;
        dropped += r.bytes;
      }
    }
    socket.close(ignored);
  }

 private:
  void answer_continue() {
    if (continue_checked_) return;
    continue_checked_ = true;
    auto expect = header("Expect");
    // HTTP/1.0 peers do not know interim answers; they must be ignored for them.
    if (expect && head_.version() >= 11 && iequals(*expect, "100-continue")) {
      write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    }
  }

#ifdef __linux__
  static void write_file(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::system_category());
      if (n == 0) throw std::system_error(ENOSPC, std::system_category());
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // The pipe between socket and file, made for the first spliced body only (small requests never pay for it)
  // and closed with the exchange.
  struct SplicePipe {
    int read_end = -1, write_end = -1;
    std::size_t capacity = 0;
    ~SplicePipe() {
      if (read_end >= 0) ::close(read_end);
      if (write_end >= 0) ::close(write_end);
    }
    bool open() {
      if (read_end >= 0) return true;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      read_end = fds[0];
      write_end = fds[1];
      // A larger pipe moves more per call; the system may grant less (then its default of 64 KiB stays).
      const int granted = ::fcntl(write_end, F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
      capacity = granted > 0 ? static_cast<std::size_t>(granted) : static_cast<std::size_t>(::fcntl(write_end, F_GETPIPE_SZ));
      if (capacity == 0 || capacity > (1u << 30)) capacity = 65536;
      return true;
    }
    // Everything in the pipe goes into the file; where the file system cannot take a splice, by read and write.
    void drain_into(int fd, std::size_t size) {
      while (size > 0) {
        const ssize_t n = ::splice(read_end, nullptr, fd, nullptr, size, SPLICE_F_MOVE);
        if (n > 0) {
          size -= static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
          char bounce[65536];
          while (size > 0) {
            const ssize_t got = ::read(read_end, bounce, std::min(size, sizeof bounce));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::system_category());
            write_file(fd, bounce, static_cast<std::size_t>(got));
            size -= static_cast<std::size_t>(got);
          }
          return;
        }
        throw std::system_error(n < 0 ? errno : ENOSPC, std::system_category());
      }
    }
  };
  SplicePipe pipe_;
  bool splice_refused_ = false;
#endif

  detail::IoResult read_socket(double seconds = -1) {
    if (seconds < 0) seconds = shared_.options.idle_timeout;
    auto r = read_into(buffer_.prepare(READ_PIECE), seconds);
    if (!r.error) buffer_.commit(r.bytes);
    return r;
  }

  // One read of at most the buffer's size. Bytes that are already there are taken at once, without a
  // round through the io_context; only a read that has to wait runs under the deadline.
  detail::IoResult read_into(asio::mutable_buffer space, double seconds) {
    auto& socket = connection_.socket;
    if (!nonblocking_) {
      boost::system::error_code error;
      socket.non_blocking(true, error);
      nonblocking_ = !error;
    }
    if (nonblocking_) {
      detail::IoResult now;
      now.bytes = socket.read_some(space, now.error);
      if (now.error != asio::error::would_block && now.error != asio::error::try_again) return now;
    }
    return detail::run_with_deadline(
        connection_.io, seconds,
        [&](auto done) { socket.async_read_some(space, [done](const auto& e, std::size_t n) { done(e, n); }); },
        [&] {
          boost::system::error_code ignored;
          socket.cancel(ignored);
        });
  }

  void write(std::string_view bytes) {
    auto& socket = connection_.socket;
    auto r = detail::run_with_deadline(
        connection_.io, shared_.options.idle_timeout,
        [&](auto done) {
          asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                            [done](const auto& e, std::size_t n) { done(e, n); });
        },
        [&] {
          boost::system::error_code ignored;
          socket.cancel(ignored);
        });
    if (r.timed_out) throw std::runtime_error("Zeitüberschreitung beim Senden der Antwort.");
    if (r.error) throw std::runtime_error("Verbindung unterbrochen: " + r.error.message());
  }

  void write_quietly(std::string_view bytes) {
    try {
      write(bytes);
    } catch (const std::exception&) {
      // The peer is gone or stuck; the connection ends either way.
    }
  }

  Shared& shared_;
  Connection& connection_;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::string remote_;
  bool answered_ = false;
  bool continue_checked_ = false;
  bool ended_ = false;
  bool nonblocking_ = false;
};

void serve_connection(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& connection) {
  struct Count {
    Shared& shared;
    ~Count() { shared.active.fetch_sub(1); }
  } count{*shared};
  try {
    SocketExchange exchange(*shared, *connection);
    if (exchange.read_head()) {
      auto method = exchange.head().method();
      if (method != http::verb::get && method != http::verb::post) {
        exchange.send_plain(501);
      } else {
        try {
          shared->route(exchange);
        } catch (...) {
          // A failing route ends its connection; the server and the other connections go on.
        }
      }
    }
    exchange.finish();
  } catch (...) {
    // Nothing may leave a connection thread.
  }
  boost::system::error_code ignored;
  connection->socket.close(ignored);
}

}  // namespace

std::optional<std::string> Exchange::header(std::string_view name) const {
  auto it = head().find(boost::beast::string_view(name.data(), name.size()));
  if (it == head().end()) return std::nullopt;
  return std::string(it->value());
}

std::string json_answer_bytes(unsigned status, const nlohmann::ordered_json& payload, std::string_view date) {
  std::string body = dump_spaced(payload);
  std::string out;
  out.reserve(body.size() + 256);
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  out += "Server: " + server_header() + "\r\n";
  out += "Date: ";
  out += date;
  out += "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string http_date_now() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

struct HttpServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable ended;
  bool serving = false;
  std::thread::id serving_thread;
  std::atomic<bool> shutdown_requested{false};
  bool closed = false;

  void accept_next() {
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>();
    } catch (const std::exception&) {
      // Out of file descriptors or memory for the connection's own context: try again shortly.
      accept_later();
      return;
    }
    acceptor.async_accept(connection->socket, [this, connection](const boost::system::error_code& error) {
      if (error == asio::error::operation_aborted || shutdown_requested) return;
      if (error) {
        accept_later();
        return;
      }
      hand_off(connection);
      accept_next();
    });
  }

  void accept_later() {
    retry.expires_after(ACCEPT_RETRY);
    retry.async_wait([this](const boost::system::error_code& e) {
      if (!e && !shutdown_requested) accept_next();
    });
  }

  void hand_off(const std::shared_ptr<Connection>& connection) {
    boost::system::error_code ignored;
    if (shared->active.load() >= shared->options.max_connections) {
      connection->socket.close(ignored);
      return;
    }
    shared->active.fetch_add(1);
    try {
      std::thread([s = shared, connection] { serve_connection(s, connection); }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: drop this connection, keep serving the others.
      shared->active.fetch_sub(1);
      connection->socket.close(ignored);
    }
  }
};

std::shared_ptr<HttpServer> HttpServer::open(const HttpServerOptions& options, Route route) {
  auto impl = std::make_unique<Impl>();
  impl->shared->options = options;
  impl->shared->route = std::move(route);
  tcp::endpoint endpoint(asio::ip::make_address(options.bind_address), options.port);
  impl->acceptor.open(endpoint.protocol());
#ifdef _WIN32
  // On Windows SO_REUSEADDR lets a second program bind the same port and take over its connections;
  // exclusive use gives the restart-friendly binding without that.
  impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

void HttpServer::serve_forever() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.serving || impl.closed) return;
    impl.serving = true;
    impl.serving_thread = std::this_thread::get_id();
  }
  struct Ended {
    Impl& impl;
    ~Ended() {
      std::lock_guard lock(impl.mutex);
      impl.serving = false;
      impl.serving_thread = {};
      impl.ended.notify_all();
    }
  } ended{impl};
  if (!impl.shutdown_requested) {
    impl.io.restart();
    impl.accept_next();
    while (!impl.shutdown_requested) {
      impl.io.run_for(std::chrono::milliseconds(100));
      if (impl.io.stopped()) impl.io.restart();
    }
    boost::system::error_code ignored;
    impl.acceptor.cancel(ignored);
    impl.retry.cancel();
    impl.io.restart();
    impl.io.run();
  }
}

void HttpServer::shutdown() {
  auto& impl = *impl_;
  impl.shutdown_requested = true;
  impl.io.stop();
  std::unique_lock lock(impl.mutex);
  if (impl.serving_thread == std::this_thread::get_id()) return;
  impl.ended.wait(lock, [&] { return !impl.serving; });
}

void HttpServer::close() {
  shutdown();
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::active_connections() const { return impl_->shared->active.load(); }

}  // namespace zd
