#pragma once
// The thin socket loop around the request handling: accepts connections, parses one request head per
// connection with Beast, hands the route an Exchange and closes the connection afterwards.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <nlohmann/json.hpp>

#include "common/constants.h"

namespace zd {

namespace tls {
class Context;
}

using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

// One request as a route sees it: the parsed head, the source address, the raw body stream
// and the means to answer. A route never touches the socket itself.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const RequestHead& head() const = 0;
  // Source address of the connection, dotted IPv4 text.
  virtual std::string remote_address() const = 0;
  // The port on this side that the connection arrived at.
  virtual std::uint16_t local_port() const { return HTTP_PORT; }
  // A header's value (names compare without regard to case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Raw bytes of the body as they arrive after the head (no transfer coding undone). Returns 0 at the end
  // of the stream; throws std::runtime_error when the peer goes silent past the idle time-out, sends too
  // slowly on average, or errs. Content-Length and Transfer-Encoding reach the route as they were sent: the
  // route decides what they mean.
  virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
  // Moves up to `size` body bytes into the open file `fd` at its position without passing them through user
  // memory (Linux: splice through a pipe). Returns the bytes moved, 0 at the end of the stream, or nothing when
  // this exchange or the system cannot do it (nothing has been taken then: read with read_some instead).
  // Failures of the connection as with read_some; a failed write into the file throws std::system_error.
  virtual std::optional<std::size_t> read_into_file(int fd, std::size_t size) {
    (void)fd;
    (void)size;
    return std::nullopt;
  }
  // As read_into_file, but the bytes may wait inside the exchange (in its pipe) and reach `fd` later, together
  // with more: many small moves then cost one write into the file. They reach it at the latest with
  // flush_into_file, which must come before anything else is written into `fd`.
  virtual std::optional<std::size_t> gather_into_file(int fd, std::size_t size) { return read_into_file(fd, size); }
  virtual void flush_into_file(int fd) { (void)fd; }
  // Writes one complete JSON answer (the only kind of answer the handling writes).
  virtual void send_json(unsigned status, const nlohmann::ordered_json& payload) = 0;
  // The request carries a paired device's valid token: when the pool is full, strangers' connections give their
  // places up before this one does.
  virtual void mark_trusted() {}
  virtual bool answered() const = 0;
  // The public key (hex) that the peer proved when the connection is encrypted; nothing when it is plain.
  virtual std::optional<std::string> peer_key() const { return std::nullopt; }
};

// The exact bytes of an answer as send_json writes them; `date` is an HTTP date.
std::string json_answer_bytes(unsigned status, const nlohmann::ordered_json& payload, std::string_view date);
// The current time as an HTTP date ("Sun, 20 Dec 2026 23:27:24 GMT").
std::string http_date_now();

struct HttpServerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 8765;
  double idle_timeout = 60.0;               // longest wait for any one read or write
  double head_timeout = 10.0;               // the whole request head, counted from the accept
  double min_body_rate = 1024.0;            // bytes per second on average while the route reads the body (0: none)
  double body_rate_grace = 10.0;            // seconds of body reading before the average counts
  std::size_t max_connections = 256;        // from other hosts, all together
  std::size_t max_per_source = 16;          // from any one other host
  std::size_t loopback_connections = 16;    // from this computer: a pool of their own, never taken by others;
                                            // other users of the computer hold at most half of it together
  std::size_t max_waiting = 64;             // accepted connections that wait for a place, all together
  std::size_t max_waiting_per_source = 16;  // of them from any one source (this computer: its user, the others)
  double admission_wait = 5.0;              // the longest wait for a place; then the answer is 503
  double head_grace = 1.0;                  // a head still arriving this long gives its place up only after
                                            // strangers' whole requests (a paired device's is just arriving)
  double shutdown_wait = 0.5;               // how long shutdown() waits for the connection threads to end
  // The context for connections that begin with a TLS handshake; without it (or when it gives none) they are
  // read as HTTP, which answers them 400.
  std::function<std::shared_ptr<tls::Context>()> tls_context;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Route = std::function<void(Exchange&)>;
  // Opens the listener (address reuse on); throws boost::system::system_error when it cannot.
  static std::shared_ptr<HttpServer> open(const HttpServerOptions& options, Route route);
  ~HttpServer();
  // Serves until shutdown() is called, looking for the request every 0.1 s. Each connection runs on a
  // thread of its own that keeps the route's captures alive.
  void serve_forever();
  // Ends serving, cuts the connections still open and waits (at most shutdown_wait) for their threads.
  void shutdown();
  void close();
  std::uint16_t port() const;
  std::size_t active_connections() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zd
