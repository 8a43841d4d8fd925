#include "service/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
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

#include "common/constants.h"
#include "common/json_text.h"
#include "common/system_text.h"
#include "common/threads.h"
#include "service/socket_owner.h"

namespace zd {
namespace {

// A connection that broke under us, in the words the peer and the log get.
std::string connection_cut_text(int code) {
  return "Verbindung unterbrochen: " + system_error_text(std::error_code(code, std::system_category()));
}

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
// Bounds one refusal pass so that a flood cannot hold the accept loop.
constexpr int MAX_REFUSED_AT_ONCE = 256;
// A connection thread that has served its connection waits this long for the next one before it ends, and at
// most this many wait: a run of many small uploads then costs no thread start and end per request (each end
// also flushes the address space on every core the process ran on).
constexpr auto WORKER_KEEP = std::chrono::seconds(10);
constexpr std::size_t MAX_WAITING_WORKERS = 8;

std::string server_header() { return std::string(APP_NAME) + "/" + std::string(APP_VERSION); }

std::string reason_of(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// A short plain-text answer of the HTTP layer itself (bad request, unsupported method). Its text may reach a
// user (a client shows a body that is not JSON as the failure), so it is German; the status line stays standard.
std::string plain_answer_bytes(unsigned status) {
  std::string reason = reason_of(status);
  const char* text = status == 400   ? "Ungültige Anfrage."
                     : status == 501 ? "Diese Anfragemethode wird nicht unterstützt."
                                     : nullptr;
  std::string body = (text ? std::string(text) : std::to_string(status) + " " + reason) + "\n";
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

// ---------------------------------------------------------------------------------------------------------
// The connection's socket: one descriptor, nothing else. Each connection thread waits on its own socket with
// poll(), so a connection costs no I/O context of its own (which would be three more descriptors).

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
int last_socket_error() { return WSAGetLastError(); }
bool would_block(int code) { return code == WSAEWOULDBLOCK; }
bool interrupted(int code) { return code == WSAEINTR; }
bool shut_down_here(int code) { return code == WSAESHUTDOWN; }
void close_socket(NativeSocket s) { ::closesocket(s); }
void cut_socket(NativeSocket s) { ::shutdown(s, SD_BOTH); }
void end_sending(NativeSocket s) { ::shutdown(s, SD_SEND); }
bool make_nonblocking(NativeSocket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
#else
using NativeSocket = int;
constexpr NativeSocket NO_SOCKET = -1;
int last_socket_error() { return errno; }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }
bool shut_down_here(int) { return false; }
void close_socket(NativeSocket s) { ::close(s); }
void cut_socket(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }
void end_sending(NativeSocket s) { ::shutdown(s, SHUT_WR); }
bool make_nonblocking(NativeSocket s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

enum class Wait { ready, timed_out, failed };

// Set for a connection that the server cuts at shutdown. Windows does not wake a WSAPoll on a socket that was
// shut down locally, so there the wait looks at it in short steps.
using CutFlag = std::atomic<bool>;
#ifdef _WIN32
constexpr int CUT_CHECK_MS = 50;
#endif

// Waits until the socket can be read (or written) or the deadline passes.
Wait wait_for_socket(NativeSocket s, const CutFlag& cut, bool for_write, SteadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::timed_out;
    const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000 * 1000));
#ifdef _WIN32
    if (cut) {
      // Reported like the read or write on such a socket would report it.
      WSASetLastError(WSAESHUTDOWN);
      return Wait::failed;
    }
    WSAPOLLFD p{s, static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    const int n = ::WSAPoll(&p, 1, std::min(ms, CUT_CHECK_MS));
    if (n == 0) continue;
#else
    (void)cut;
    pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, ms);
#endif
    if (n > 0) return Wait::ready;  // errors and hang-ups show up in the next read or write
    if (n < 0 && !interrupted(last_socket_error())) return Wait::failed;
  }
}

struct Io {
  std::size_t bytes = 0;
  bool timed_out = false;
  bool ended = false;  // the peer closed its side
  int error = 0;
};

// One accepted connection; the descriptor is closed by the server's bookkeeping (Shared::release), so that a
// shutdown can never cut a descriptor number that has been given to something else meanwhile.
struct Connection {
  NativeSocket socket = NO_SOCKET;
  std::string remote;
  std::uint16_t local_port = 0;
  bool loopback = false;
  bool own_user = false;  // loopback only: opened by the user this server runs as
  CutFlag cut{false};
  // From the accept, or from the moment a waiting connection got its place: the head deadline counts from here.
  SteadyTime accepted_at = std::chrono::steady_clock::now();
  // Guarded by Shared::mutex.
  bool counted = false;      // holds a place in its pool
  bool head_done = false;    // its request head has been read: evicted only after every incomplete head
  bool trusted = false;      // carries a paired device's token: never evicted
  bool refused = false;      // taken in only to be answered 503
  bool source_full = false;  // refused because its own source (not all sources together) had no place left
};

// A refusal of the admission, answered instead of a silent close: the sender can show it and try again.
constexpr const char* TOO_MANY_FROM_SOURCE =
    "Zu viele gleichzeitige Verbindungen von diesem Gerät. Bitte gleich noch einmal versuchen.";
constexpr const char* TOO_MANY_IN_ALL = "Zu viele gleichzeitige Verbindungen. Bitte gleich noch einmal versuchen.";
// At most this many refusals at a time are answered on a thread each, which then reads and drops what the peer
// still sends for a moment (a body already on its way would otherwise reset the connection before the answer is
// read). Beyond them, a flood is answered by the accepting thread, which cannot wait for anything.
constexpr std::size_t MAX_REFUSING = 32;

std::string refusal_bytes(bool source_full) {
  return json_answer_bytes(503, {{"ok", false}, {"error", source_full ? TOO_MANY_FROM_SOURCE : TOO_MANY_IN_ALL}},
                           http_date_now());
}

// The refusal for a flood: the answer goes into the empty send buffer of the new socket at once, what the peer
// has sent so far is read, and the socket is closed (so the close sends no reset for unread bytes, as far as they
// have arrived).
void refuse_at_once(NativeSocket s, bool source_full) {
  const std::string answer = refusal_bytes(source_full);
#ifdef _WIN32
  (void)::send(s, answer.data(), static_cast<int>(answer.size()), 0);
#else
  (void)::send(s, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
  end_sending(s);
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
#ifdef _WIN32
    if (::recv(s, sink, static_cast<int>(sizeof sink), 0) <= 0) break;
#else
    if (::recv(s, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
#endif
  }
  close_socket(s);
}

enum class Admission {
  serve,   // has its place: serve it
  refuse,  // answer 503 on a thread (counted as refusing)
  wait,    // waits in the queue for a place; the queue owns it now
  answer,  // answer 503 at once (refuse_at_once) and forget it
  drop,    // the server stops: close it
};

// What every connection thread shares with the server, kept alive by each of them.
//
// Admission. Other hosts share max_connections, and one of them holds at most max_per_source; this computer has
// a pool of its own (loopback_connections), of which other users of the computer (and connections whose user is
// unknown) hold at most half together, so the user the server runs as always keeps room. When the pool of other
// hosts is full, the oldest connection whose request head is still incomplete gives its place up to the new
// one, and when there is none, the oldest whose request carries no paired device's token: hosts that trickle
// heads or bodies on many connections cannot lock out a paired device. A connection
// that finds no place waits, unread, in a short queue for one (admission_wait at most); one that cannot wait, or
// waits in vain, is answered 503.
struct Shared {
  HttpServerOptions options;
  HttpServer::Route route;

  std::mutex mutex;
  std::condition_variable ended;
  std::set<Connection*> live;  // every admitted connection, served or waiting for a worker
  std::condition_variable work;
  std::deque<Connection*> waiting;  // admitted, for the next worker that waits
  std::size_t waiting_workers = 0;
  std::deque<Connection*> queued;  // accepted, waiting for a place; owned here until they get one
  std::map<std::string, std::size_t> per_source;
  std::size_t from_others = 0;
  std::size_t from_loopback = 0;
  std::size_t from_other_users = 0;  // of from_loopback: not known to be the server's own user
  std::size_t refusing = 0;
  bool stopping = false;

  ~Shared() {
    // Only when the server was never stopped: stop_connections empties the queue.
    for (Connection* c : queued) {
      close_socket(c->socket);
      delete c;
    }
  }

  // Counts a new connection in, queues it, or says how it is refused.
  Admission admit(Connection& c) {
    std::lock_guard lock(mutex);
    if (stopping) return Admission::drop;
    if (take_place(c, true)) {
      live.insert(&c);
      return Admission::serve;
    }
    c.source_full = source_full(c);
    if (queued.size() < options.max_waiting && queued_like(c) < options.max_waiting_per_source) {
      c.accepted_at = std::chrono::steady_clock::now();
      queued.push_back(&c);
      return Admission::wait;
    }
    return refusal(c);
  }

  // The connection's request head has been read; false when it lost its place meanwhile (its socket is cut).
  bool head_read(Connection& c) {
    std::lock_guard lock(mutex);
    if (!c.counted) return false;
    c.head_done = true;
    return true;
  }

  void trust(Connection& c) {
    std::lock_guard lock(mutex);
    c.trusted = true;
  }

  // Closes an admitted connection and counts it out. Returns a connection that waited for a place and now has
  // it, for the caller to serve.
  Connection* release(Connection& c) {
    std::lock_guard lock(mutex);
    live.erase(&c);
    close_socket(std::exchange(c.socket, NO_SOCKET));
    if (c.refused) {
      --refusing;
    } else {
      count_out(c);
    }
    ended.notify_all();
    if (stopping) return nullptr;
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      Connection* next = *it;
      if (!take_place(*next, false)) continue;
      queued.erase(it);
      next->accepted_at = std::chrono::steady_clock::now();
      live.insert(next);
      return next;
    }
    return nullptr;
  }

  // Takes the connections out of the queue that have waited for a place in vain. Each is either refused on a
  // thread (in the first list) or to be answered at once (in the second, with nothing left to count).
  void expire_waiting(std::vector<Connection*>& refused, std::vector<Connection*>& answered) {
    std::lock_guard lock(mutex);
    if (stopping || queued.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.admission_wait));
    while (!queued.empty() && queued.front()->accepted_at + wait <= now) {
      Connection* c = queued.front();
      queued.pop_front();
      (refusal(*c) == Admission::refuse ? refused : answered).push_back(c);
    }
  }

  std::size_t active() {
    std::lock_guard lock(mutex);
    return live.size();
  }

  // Gives an admitted connection to a worker that waits; false when none is free.
  bool give_to_waiting_worker(Connection* c) {
    std::lock_guard lock(mutex);
    if (stopping || waiting_workers <= waiting.size()) return false;
    waiting.push_back(c);
    work.notify_one();
    return true;
  }

  // Waits (at most WORKER_KEEP) for the next connection for the calling worker; nothing means it ends.
  // Connections given before a stop are still handed out: their sockets are cut, and serving them releases them.
  Connection* next_connection() {
    std::unique_lock lock(mutex);
    if (stopping || waiting_workers >= MAX_WAITING_WORKERS) return nullptr;
    ++waiting_workers;
    work.wait_for(lock, WORKER_KEEP, [&] { return stopping || !waiting.empty(); });
    --waiting_workers;
    if (waiting.empty()) return nullptr;
    Connection* c = waiting.front();
    waiting.pop_front();
    return c;
  }

  // Cuts every open connection (their reads and writes fail at once) and waits for their threads; a thread
  // that does not end in time keeps what it uses alive by itself.
  void stop_connections(const Connection* own) {
    std::unique_lock lock(mutex);
    if (stopping) return;  // waited once already (close() after shutdown())
    stopping = true;
    for (Connection* c : live) {
      c->cut = true;
      cut_socket(c->socket);
    }
    work.notify_all();  // waiting workers end, or serve what was given to them
    // Nobody serves the queued ones; they never got further than the accept.
    for (Connection* c : queued) {
      close_socket(c->socket);
      delete c;
    }
    queued.clear();
    const std::size_t remaining = own && live.count(const_cast<Connection*>(own)) ? 1 : 0;
    ended.wait_until(lock, after(options.shutdown_wait), [&] { return live.size() <= remaining; });
  }

 private:
  // The rest holds the mutex.

  std::size_t other_users_share() const { return options.loopback_connections / 2; }

  bool source_full(const Connection& c) const {
    if (c.loopback) return !c.own_user && from_other_users >= other_users_share();
    auto it = per_source.find(c.remote);
    return it != per_source.end() && it->second >= options.max_per_source;
  }

  // Gives the connection a place in its pool if there is one; a new connection from another host may take the
  // place of a stranger's (evict_a_stranger).
  bool take_place(Connection& c, bool may_evict) {
    if (c.loopback) {
      if (from_loopback >= options.loopback_connections || source_full(c)) return false;
      ++from_loopback;
      if (!c.own_user) ++from_other_users;
    } else {
      if (source_full(c)) return false;
      if (from_others >= options.max_connections && !(may_evict && evict_a_stranger())) return false;
      ++per_source[c.remote];
      ++from_others;
    }
    c.counted = true;
    return true;
  }

  void count_out(Connection& c) {
    if (!std::exchange(c.counted, false)) return;
    if (c.loopback) {
      --from_loopback;
      if (!c.own_user) --from_other_users;
    } else {
      --from_others;
      auto it = per_source.find(c.remote);
      if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    }
  }

  // Cuts the oldest connection from another host that has not sent its whole head within head_grace, else the
  // oldest one whose request carries no paired device's token (a stranger's slow pairing body, say), else the
  // oldest head that is still arriving (a paired device's among them, which strangers' whole requests must not
  // push out the moment it comes), and counts it out at once (its thread ends it soon: its reads fail). A request
  // with a valid token is never cut. False when there is none.
  bool evict_a_stranger() {
    const SteadyTime young = after(-options.head_grace);
    enum Kind { slow_head, untrusted_request, young_head };
    Connection* oldest = nullptr;
    for (const Kind kind : {slow_head, untrusted_request, young_head}) {
      for (Connection* c : live) {
        if (c->loopback || !c->counted || c->trusted) continue;
        const bool fits =
            kind == untrusted_request ? c->head_done : !c->head_done && (kind == slow_head) == (c->accepted_at < young);
        if (fits && (!oldest || c->accepted_at < oldest->accepted_at)) oldest = c;
      }
      if (oldest) break;
    }
    if (!oldest) return false;
    count_out(*oldest);
    oldest->cut = true;
    cut_socket(oldest->socket);
    return true;
  }

  // Queued connections of the same source: this computer counts as one for the server's own user and one for
  // the others, so that other users cannot take the owner's turn either.
  std::size_t queued_like(const Connection& c) const {
    return static_cast<std::size_t>(std::count_if(queued.begin(), queued.end(), [&](const Connection* q) {
      return q->loopback == c.loopback && (c.loopback ? q->own_user == c.own_user : q->remote == c.remote);
    }));
  }

  Admission refusal(Connection& c) {
    if (refusing >= MAX_REFUSING) return Admission::answer;
    ++refusing;
    c.refused = true;
    live.insert(&c);
    return Admission::refuse;
  }
};

// The connection that the calling thread serves, if it is one of ours; shutdown() must not wait for itself.
thread_local const Connection* current_connection = nullptr;
thread_local const Shared* current_server = nullptr;

// Framing fields are handed to the routes as they were sent: Beast would refuse some of them (a
// Content-Length that is not a number, one next to a chunked coding) with its own answer before any route could
// give the one the route owes. Each connection carries exactly one request and the routes read the body
// themselves, so nothing depends on Beast's view of the framing. The two names are disguised for the parser
// (same length, first letter replaced) and restored afterwards.
constexpr std::string_view FRAMING_NAMES[] = {"content-length:", "transfer-encoding:"};
constexpr char DISGUISE = '~';

// A framing name without its first letter and its colon: what follows the disguise.
constexpr std::string_view bare(std::string_view name) { return name.substr(1, name.size() - 2); }

bool starts_with_ci(const char* at, const char* end, std::string_view prefix) {
  if (static_cast<std::size_t>(end - at) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(at[i])) != prefix[i]) return false;
  return true;
}

// Renames the framing fields in a complete head [begin, end). False when the head already holds a field with
// a disguised name, which would then be taken for a framing field.
bool disguise_framing(char* begin, char* end) {
  for (char* line = begin; line < end;) {
    for (std::string_view name : FRAMING_NAMES) {
      if (starts_with_ci(line, end, name)) {
        *line = DISGUISE;
      } else if (line < end && *line == DISGUISE && starts_with_ci(line + 1, end, name.substr(1))) {
        return false;
      }
    }
    const auto crlf = std::string_view(line, static_cast<std::size_t>(end - line)).find("\r\n");
    if (crlf == std::string_view::npos) break;
    line += crlf + 2;
  }
  return true;
}

// Gives the disguised fields their names back: Transfer-Encoding fields are joined into one list (as HTTP
// allows for list fields); several Content-Length fields must agree. False when they do not.
bool restore_framing(RequestHead& head) {
  std::vector<std::string> lengths, codings;
  for (auto it = head.begin(); it != head.end();) {
    const std::string name(it->name_string());
    const bool disguised = !name.empty() && name[0] == DISGUISE;
    if (disguised && iequals(std::string_view(name).substr(1), bare(FRAMING_NAMES[0]))) {
      lengths.emplace_back(it->value());
      it = head.erase(it);
    } else if (disguised && iequals(std::string_view(name).substr(1), bare(FRAMING_NAMES[1]))) {
      codings.emplace_back(it->value());
      it = head.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& length : lengths)
    if (length != lengths.front()) return false;
  if (!lengths.empty()) head.set(http::field::content_length, lengths.front());
  if (!codings.empty()) {
    std::string joined;
    for (const auto& coding : codings) joined += (joined.empty() ? "" : ", ") + coding;
    head.set(http::field::transfer_encoding, joined);
  }
  return true;
}

constexpr const char* TOO_SLOW = "Die Anfrage kommt zu langsam an.";

class SocketExchange : public Exchange {
 public:
  SocketExchange(Shared& shared, Connection& connection) : shared_(shared), connection_(connection) {}

  // Reads the request head, all of it before the head deadline. Returns false when the peer went away or
  // stayed too long, or when the head was unparsable (then a 400 has been written).
  bool read_head() {
    const SteadyTime deadline =
        connection_.accepted_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(shared_.options.head_timeout));
    http::request_parser<http::empty_body> parser;
    // Each route applies its own body limit; the parser must not refuse a large Content-Length.
    parser.body_limit(boost::none);
    while (!parser.is_header_done()) {
      if (buffer_.size() > 0) {
        auto* data = static_cast<char*>(buffer_.data().data());
        const auto head_end = std::string_view(data, buffer_.size()).find("\r\n\r\n");
        if (head_end != std::string_view::npos && !disguise_framing(data, data + head_end)) {
          write_quietly(plain_answer_bytes(400));
          return false;
        }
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
      auto r = read_socket(std::min(deadline, after(shared_.options.idle_timeout)));
      if (r.timed_out || r.error || r.ended) return false;
    }
    head_ = parser.release();
    if (!restore_framing(head_)) {
      write_quietly(plain_answer_bytes(400));
      return false;
    }
    return true;
  }

  const RequestHead& head() const override { return head_; }
  std::string remote_address() const override { return connection_.remote; }
  std::uint16_t local_port() const override { return connection_.local_port; }

  std::size_t read_some(char* buffer, std::size_t size) override {
    if (size == 0) return 0;
    start_body();
    // Bytes that came in with the head are handed out first; after them the body goes straight from the
    // socket into the caller's buffer, in reads as large as the caller asks for.
    if (buffer_.size() > 0) {
      auto n = std::min(size, buffer_.size());
      asio::buffer_copy(asio::buffer(buffer, n), buffer_.data());
      buffer_.consume(n);
      body_bytes_ += n;
      return n;
    }
    if (ended_) return 0;
    bool rate_bound = false;
    const SteadyTime deadline = body_deadline(rate_bound);
    auto r = receive(buffer, size, deadline);
    if (r.timed_out) throw std::runtime_error(rate_bound ? TOO_SLOW : "Zeitüberschreitung beim Empfang der Anfrage.");
    if (r.ended) {
      ended_ = true;
      return 0;
    }
    if (r.error) throw std::runtime_error(connection_cut_text(r.error));
    body_bytes_ += r.bytes;
    return r.bytes;
  }

#ifdef __linux__
  std::optional<std::size_t> read_into_file(int fd, std::size_t size) override {
    const std::optional<std::size_t> n = gather_into_file(fd, size);
    if (n && *n > 0) flush_into_file(fd);
    return n;
  }

  std::optional<std::size_t> gather_into_file(int fd, std::size_t size) override {
    if (size == 0) return 0;
    if (splice_refused_) return std::nullopt;
    start_body();
    // Bytes that came in with the head are written as they are (nothing can wait in the pipe before them).
    if (buffer_.size() > 0) {
      flush_into_file(fd);
      const auto n = std::min(size, buffer_.size());
      write_file(fd, static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
      body_bytes_ += n;
      return n;
    }
    if (ended_) return 0;
    if (!pipe_.open()) {
      splice_refused_ = true;
      return std::nullopt;
    }
    bool rate_bound = false;
    const SteadyTime deadline = body_deadline(rate_bound);
    for (;;) {
      const ssize_t n = ::splice(connection_.socket, nullptr, pipe_.write_end, nullptr, std::min(size, pipe_.capacity),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        const auto moved = static_cast<std::size_t>(n);
        pipe_.held += moved;
        body_bytes_ += moved;
        return moved;
      }
      if (n == 0) {
        ended_ = true;
        return 0;
      }
      const int code = errno;
      if (interrupted(code)) continue;
      if (code == EINVAL || code == ENOSYS) {
        // Nothing was taken from the socket: the caller reads the ordinary way.
        flush_into_file(fd);
        splice_refused_ = true;
        return std::nullopt;
      }
      if (!would_block(code)) throw std::runtime_error(connection_cut_text(code));
      // A full pipe refuses as an empty socket does; either way the file takes what waits while the peer sends.
      if (pipe_.held > 0) {
        flush_into_file(fd);
        continue;
      }
      const Wait w = wait_for_socket(connection_.socket, connection_.cut, false, deadline);
      if (w == Wait::timed_out)
        throw std::runtime_error(rate_bound ? TOO_SLOW : "Zeitüberschreitung beim Empfang der Anfrage.");
      if (w == Wait::failed) throw std::runtime_error(connection_cut_text(last_socket_error()));
    }
  }

  void flush_into_file(int fd) override {
    if (pipe_.held == 0) return;
    const std::size_t size = pipe_.held;
    pipe_.held = 0;
    pipe_.drain_into(fd, size);
  }
#endif

  void send_json(unsigned status, const nlohmann::ordered_json& payload) override {
    if (answered_) throw std::logic_error("answer already sent");
    answered_ = true;
    write(json_answer_bytes(status, payload, http_date_now()));
  }
  bool answered() const override { return answered_; }
  void mark_trusted() override { shared_.trust(connection_); }

  void send_plain(unsigned status) {
    answered_ = true;
    write_quietly(plain_answer_bytes(status));
  }

  // Ends the connection: our side is shut down first, then what the peer still sends is dropped briefly.
  void finish() {
    end_sending(connection_.socket);
    if (ended_) return;
    const SteadyTime until = after(std::min(LINGER_SECONDS, shared_.options.idle_timeout));
    std::size_t dropped = 0;
    char sink[READ_PIECE];
    while (dropped < LINGER_BYTES) {
      auto r = receive(sink, sizeof sink, until);
      if (r.timed_out || r.error || r.ended) break;
      dropped += r.bytes;
    }
  }

 private:
  void start_body() {
    if (body_started_) return;
    body_started_ = true;
    body_start_ = std::chrono::steady_clock::now();
    auto expect = header("Expect");
    // HTTP/1.0 peers do not know interim answers; they must be ignored for them.
    if (expect && head_.version() >= 11 && iequals(*expect, "100-continue")) {
      write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    }
  }

  // A peer that keeps sending a byte now and then would hold the connection for as long as it likes; after
  // a grace time the body must arrive at a minimum average rate.
  SteadyTime body_deadline(bool& rate_bound) const {
    SteadyTime deadline = after(shared_.options.idle_timeout);
    rate_bound = false;
    if (shared_.options.min_body_rate > 0) {
      const double allowed =
          shared_.options.body_rate_grace + static_cast<double>(body_bytes_) / shared_.options.min_body_rate;
      const SteadyTime by_rate = body_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(allowed));
      if (by_rate < deadline) {
        deadline = by_rate;
        rate_bound = true;
      }
    }
    return deadline;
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

  // The pipe between socket and file: made for a body that is spliced only (small requests never pay for its
  // two descriptors) and closed with the exchange.
  struct SplicePipe {
    int read_end = -1, write_end = -1;
    std::size_t capacity = 0;
    std::size_t held = 0;  // moved in from the socket, not yet into the file
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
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
      const int size = granted > 0 ? granted : ::fcntl(write_end, F_GETPIPE_SZ);
      capacity = size > 0 ? static_cast<std::size_t>(size) : 65536;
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

  Io read_socket(SteadyTime deadline) {
    auto space = buffer_.prepare(READ_PIECE);
    auto r = receive(static_cast<char*>(space.data()), space.size(), deadline);
    buffer_.commit(r.bytes);
    return r;
  }

  // One read of at most `size` bytes; what is there already is taken at once.
  Io receive(char* out, std::size_t size, SteadyTime deadline) {
    const NativeSocket s = connection_.socket;
    Io r;
    for (;;) {
#ifdef _WIN32
      const int n = ::recv(s, out, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
#else
      const ssize_t n = ::recv(s, out, size, 0);
#endif
      if (n > 0) {
        r.bytes = static_cast<std::size_t>(n);
        return r;
      }
      if (n == 0) {
        r.ended = true;
        return r;
      }
      const int code = last_socket_error();
      if (interrupted(code)) continue;
      if (shut_down_here(code)) {
        // As elsewhere, reading from a socket that was shut down ends its stream.
        r.ended = true;
        return r;
      }
      if (!would_block(code)) {
        r.error = code;
        return r;
      }
      const Wait w = wait_for_socket(s, connection_.cut, false, deadline);
      if (w == Wait::timed_out) {
        r.timed_out = true;
        return r;
      }
      if (w == Wait::failed) {
        const int error = last_socket_error();
        r.ended = shut_down_here(error);
        if (!r.ended) r.error = error;
        return r;
      }
    }
  }

  void write(std::string_view bytes) {
    const NativeSocket s = connection_.socket;
    const SteadyTime deadline = after(shared_.options.idle_timeout);
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = ::send(s, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
#else
      const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int code = last_socket_error();
      if (n < 0 && interrupted(code)) continue;
      if (n < 0 && would_block(code)) {
        const Wait w = wait_for_socket(s, connection_.cut, true, deadline);
        if (w == Wait::timed_out) throw std::runtime_error("Zeitüberschreitung beim Senden der Antwort.");
        if (w == Wait::ready) continue;
      }
      throw std::runtime_error(connection_cut_text(code));
    }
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
  bool answered_ = false;
  bool body_started_ = false;
  bool ended_ = false;
  SteadyTime body_start_{};
  std::size_t body_bytes_ = 0;
};

void serve_connection(Shared& shared, Connection& connection) {
  current_connection = &connection;
  current_server = &shared;
  try {
    SocketExchange exchange(shared, connection);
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
    SocketExchange exchange(shared, connection);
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
  tcp::socket pending{io};
  asio::steady_timer retry{io};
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
        connection.release();  // the queue holds it now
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
    while (!impl.shutdown_requested) {
      impl.io.run_for(std::chrono::milliseconds(100));
      if (impl.io.stopped()) impl.io.restart();
      impl.expire_waiting();
    }
    boost::system::error_code ignored;
    impl.acceptor.cancel(ignored);
    impl.retry.cancel();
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
