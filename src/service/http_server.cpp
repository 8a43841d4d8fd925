// The listener and the connection threads: accepts, admits (http_admission.h) and serves each connection's one
// request (http_exchange.h) on a thread that keeps the route's captures alive.
#include "service/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/threads.h"
#include "service/http_admission.h"
#include "service/http_exchange.h"
#include "service/http_socket.h"
#include "service/link_watch.h"
#include "service/socket_owner.h"
#include "service/tls.h"

namespace zd {
namespace {

using namespace httpd;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A failed accept (out of file descriptors, say) is retried after this pause instead of spinning.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);
// How often connections that wait for a place are looked at: the granularity of their waiting time.
constexpr auto EXPIRY_STEP = std::chrono::milliseconds(100);
// Bounds one refusal pass so that a flood cannot hold the accept loop.
constexpr int MAX_REFUSED_AT_ONCE = 256;

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The connection that the calling thread serves, if it is one of ours; shutdown() must not wait for itself.
thread_local const Connection* current_connection = nullptr;
thread_local const Shared* current_server = nullptr;

// TLS and HTTP share the port: a handshake record starts with a byte that no request line does.
std::unique_ptr<ConnectionStream> open_stream(Shared& shared, Connection& connection) {
  if (shared.options.tls_context) {
    // The head's own deadline, counted from the accept: the handshake is part of what must arrive by then.
    const SteadyTime deadline =
        connection.accepted_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(shared.options.head_timeout));
    unsigned char first = 0;
    if (wait_for_socket(connection.socket, connection.cut, false, deadline) == Wait::ready &&
        ::recv(connection.socket, reinterpret_cast<char*>(&first), 1, MSG_PEEK) == 1 && first == tls::HANDSHAKE_BYTE) {
      if (std::shared_ptr<tls::Context> context = shared.options.tls_context()) {
        return std::make_unique<tls::TlsStream>(*context, connection.socket, connection.cut, deadline);
      }
    }
  }
  return std::make_unique<SocketStream>(connection.socket, connection.cut);
}

void serve_connection(Shared& shared, Connection& connection) {
  current_connection = &connection;
  current_server = &shared;
  try {
    const std::unique_ptr<ConnectionStream> opened = open_stream(shared, connection);
    ConnectionStream& stream = *opened;
    SocketExchange exchange(shared, connection, stream);
    if (exchange.read_head() && shared.head_read(connection)) {
      auto method = exchange.head().method();
      if (method != http::verb::get && method != http::verb::post) {
        exchange.send_plain(501);
      } else {
        try {
          shared.route(exchange);
        } catch (...) {
          // A failing route ends its connection; the server and the other connections go on.
        }
      }
    }
    exchange.finish();
  } catch (...) {
    // Nothing may leave a connection thread.
  }
  current_connection = nullptr;
  current_server = nullptr;
}

// Answers a connection that found no place, without reading its request.
void answer_refusal(Shared& shared, Connection& connection) {
  try {
    SocketStream stream(connection.socket, connection.cut);
    SocketExchange exchange(shared, connection, stream);
    exchange.send_json(503,
                       {{"ok", false}, {"error", connection.source_full ? TOO_MANY_FROM_SOURCE : TOO_MANY_IN_ALL}});
    exchange.finish();
  } catch (...) {
    // The peer is gone or stuck; the connection ends either way.
  }
}

// The body of a connection thread: serves its connection, then those that waited for the place it frees, then
// waits for work as a worker.
void run_connections(Shared& shared, Connection* c) {
  while (c) {
    if (c->refused) {
      answer_refusal(shared, *c);
    } else {
      serve_connection(shared, *c);
    }
    Connection* next = shared.release(*c);
    delete c;
    c = next ? next : shared.next_connection();
  }
}

}  // namespace

std::optional<std::string> Exchange::header(std::string_view name) const {
  auto it = head().find(boost::beast::string_view(name.data(), name.size()));
  if (it == head().end()) return std::nullopt;
  return std::string(it->value());
}

struct HttpServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket pending{io};
  asio::steady_timer retry{io};
  asio::steady_timer expiry{io};  // armed while connections wait for a place
  bool expiry_armed = false;      // only touched by the serving thread
  std::uint16_t port = 0;
#ifndef _WIN32
  // One descriptor held back for the moment the process has run out: it is given up to accept and close the
  // waiting connection, so that its peer is refused at once instead of waiting in the backlog.
  int reserve = -1;
#endif

  std::mutex mutex;
  std::condition_variable ended;
  bool serving = false;
  std::thread::id serving_thread;
  std::atomic<bool> shutdown_requested{false};
  bool closed = false;

  void accept_next() {
#ifndef _WIN32
    acceptor.async_accept(pending, [this](const boost::system::error_code& error) {
      if (error == asio::error::operation_aborted || shutdown_requested) return;
      if (error) {
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == boost::system::errc::too_many_files_open_in_system) {
          refuse_waiting();
        }
        accept_later();
        return;
      }
      boost::system::error_code released;
      const NativeSocket s = pending.release(released);
      if (released) {
        pending.close(released);
      } else {
        hand_off(s);
      }
      accept_next();
    });
#endif
  }

  void accept_later() {
    retry.expires_after(ACCEPT_RETRY);
    retry.async_wait([this](const boost::system::error_code& e) {
      if (!e && !shutdown_requested) accept_next();
    });
  }

  // Refuses what waits in the backlog now, not one connection per retry: a burst of connections while the
  // descriptors are gone would otherwise wait ACCEPT_RETRY each.
  void refuse_waiting() {
#ifndef _WIN32
    // Another thread may have taken the descriptor between the last refusal and the reopening of the reserve.
    if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve < 0) return;
    ::close(std::exchange(reserve, -1));
    for (int refused = 0; refused < MAX_REFUSED_AT_ONCE; ++refused) {
      pollfd waiting{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) break;
      const int s = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (s < 0) break;
      ::close(s);
    }
    reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  }

  // Serves an accepted socket on a worker that waits, or on a thread of its own; or lets it wait for a place, or
  // answers it 503 when it cannot wait.
  void hand_off(NativeSocket s) {
    auto connection = std::make_unique<Connection>();
    connection->socket = s;
    tcp::endpoint remote, local;
#ifdef _WIN32
    int remote_size = static_cast<int>(remote.capacity()), local_size = static_cast<int>(local.capacity());
#else
    socklen_t remote_size = static_cast<socklen_t>(remote.capacity()),
              local_size = static_cast<socklen_t>(local.capacity());
#endif
    if (::getpeername(s, remote.data(), &remote_size) == 0) {
      remote.resize(static_cast<std::size_t>(remote_size));
      auto address = remote.address();
      connection->remote = address_text(address);
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      connection->loopback = address.is_loopback();
    }
    if (::getsockname(s, local.data(), &local_size) == 0) {
      local.resize(static_cast<std::size_t>(local_size));
      connection->local_port = local.port();
    }
    if (!make_nonblocking(connection->socket)) {
      close_socket(connection->socket);
      return;
    }
    watch_link(static_cast<std::uintptr_t>(connection->socket));
    if (connection->loopback) {
#ifdef _WIN32
      // No lookup of a socket's user here yet: the whole pool stays open to this computer, as before, rather
      // than halving the owner's own share.
      connection->own_user = true;
#else
      const auto uid = loopback_peer_uid(local, remote);
      connection->own_user = uid && *uid == static_cast<std::uint32_t>(::geteuid());
#endif
    }
    switch (shared->admit(*connection)) {
      case Admission::serve:
      case Admission::refuse:
        dispatch(connection.release());
        return;
      case Admission::wait:
        static_cast<void>(connection.release());  // the queue holds it now
        watch_waiting();
        return;
      case Admission::answer:
        refuse_at_once(connection->socket, connection->source_full);
        return;
      case Admission::drop:
        close_socket(connection->socket);
        return;
    }
  }

  // Gives an admitted connection to a worker that waits, or to a thread of its own.
  void dispatch(Connection* c) {
    while (c) {
      if (shared->give_to_waiting_worker(c)) return;
      if (start_detached_thread(nullptr, [s = shared, c] { run_connections(*s, c); })) return;
      // No thread to serve it: drop this connection (and give its place on), keep serving the others.
      Connection* next = shared->release(*c);
      delete c;
      c = next;
    }
  }

  // Looks at the waiting connections in short steps while there are any; none: no wake-up at all.
  void watch_waiting() {
#ifndef _WIN32
    if (expiry_armed) return;
    expiry_armed = true;
    expiry.expires_after(EXPIRY_STEP);
    expiry.async_wait([this](const boost::system::error_code& e) {
      expiry_armed = false;
      if (e || shutdown_requested) return;
      expire_waiting();
      if (shared->any_queued()) watch_waiting();
    });
#endif
  }

  // Answers the connections that waited in vain for a place.
  void expire_waiting() {
    std::vector<Connection*> refused, answered;
    shared->expire_waiting(refused, answered);
    for (Connection* c : refused) dispatch(c);
    for (Connection* c : answered) {
      refuse_at_once(c->socket, c->source_full);
      delete c;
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
  // An IPv6 listener takes IPv4 peers too, as it does by default elsewhere.
  if (endpoint.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false));
#else
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
#ifndef _WIN32
  impl->reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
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
#ifdef _WIN32
  // A socket that asio accepted belongs to its completion port, and giving it up needs a system call that not
  // every Windows (nor Wine) offers; asio cannot wait for a listener to become readable either. So connections
  // are accepted natively here, waiting on the listener with WSAPoll in short steps.
  const NativeSocket listener = impl.acceptor.native_handle();
  make_nonblocking(listener);
  while (!impl.shutdown_requested) {
    WSAPOLLFD p{listener, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&p, 1, 100);
    impl.expire_waiting();
    if (ready <= 0) continue;
    const NativeSocket s = ::accept(listener, nullptr, nullptr);
    if (s != NO_SOCKET) {
      impl.hand_off(s);
      continue;
    }
    const int code = last_socket_error();
    // Nothing waiting any more, or the peer gave up meanwhile: wait for the next one at once.
    if (!would_block(code) && code != WSAECONNRESET && !interrupted(code)) std::this_thread::sleep_for(ACCEPT_RETRY);
  }
#else
  if (!impl.shutdown_requested) {
    impl.io.restart();
    impl.accept_next();
    // shutdown() stops the loop at once; connections that wait for a place have a timer of their own. Not
    // run_for: Asio wakes that every second to look at its clock.
    {
      auto keep_running = asio::make_work_guard(impl.io);
      while (!impl.shutdown_requested) {
        impl.io.run();
        if (impl.io.stopped()) impl.io.restart();
      }
    }
    boost::system::error_code ignored;
    impl.acceptor.cancel(ignored);
    impl.retry.cancel();
    impl.expiry.cancel();
    impl.io.restart();
    impl.io.run();
  }
#endif
}

void HttpServer::shutdown() {
  auto& impl = *impl_;
  impl.shutdown_requested = true;
  impl.io.stop();
  {
    std::unique_lock lock(impl.mutex);
    if (impl.serving_thread == std::this_thread::get_id()) return;
    impl.ended.wait(lock, [&] { return !impl.serving; });
  }
  // No new connection comes now; the open ones are cut and waited for.
  impl.shared->stop_connections(current_server == impl.shared.get() ? current_connection : nullptr);
}

void HttpServer::close() {
  shutdown();
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
#ifndef _WIN32
  if (impl_->reserve >= 0) ::close(std::exchange(impl_->reserve, -1));
#endif
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::active_connections() const { return impl_->shared->active(); }

}  // namespace zd
