#include "service/http_exchange.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include "service/http_message.h"
#include "service/link_watch.h"

namespace zd::httpd {
namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_PIECE = 64 * 1024;
// After the answer, bytes the peer still sends are read and dropped for a short while, so that closing a
// socket with unread data does not reset the connection before the peer has read the answer.
constexpr double LINGER_SECONDS = 1.0;
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
constexpr const char* TOO_SLOW = "Die Anfrage kommt zu langsam an.";
constexpr const char* RECEIVE_TIMEOUT = "Zeitüberschreitung beim Empfang der Anfrage.";

// A peer that sends too slowly is still there and hears why; one that went silent is gone.
[[noreturn]] void fail_waiting(bool rate_bound) {
  if (rate_bound) throw std::runtime_error(TOO_SLOW);
  throw ConnectionLost(RECEIVE_TIMEOUT, true);
}

#ifdef __linux__
// The pipe that splices a body into its file; the system's limit for unprivileged users is 1 MiB by default.
constexpr int SPLICE_PIPE_SIZE = 1024 * 1024;

void write_file(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::system_category());
    if (n == 0) throw std::system_error(ENOSPC, std::system_category());
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
#endif

}  // namespace

#ifdef __linux__
struct SocketExchange::SplicePipe {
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
#endif

SocketExchange::SocketExchange(Shared& shared, Connection& connection, ConnectionStream& stream)
    : shared_(shared), connection_(connection), stream_(stream) {}

SocketExchange::~SocketExchange() = default;

bool SocketExchange::read_head() {
  const SteadyTime deadline =
      connection_.accepted_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(shared_.options.head_timeout));
  const HeadRead read = read_request_head(buffer_, head_, [&] {
    const Io r = read_into_buffer(std::min(deadline, after(shared_.options.idle_timeout)));
    return !(r.timed_out || r.error || r.ended);
  });
  if (read == HeadRead::bad) write_quietly(plain_answer_bytes(400));
  return read == HeadRead::complete;
}

std::size_t SocketExchange::read_some(char* buffer, std::size_t size) {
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
  auto r = stream_.read_some(buffer, size, deadline);
  if (r.timed_out) fail_waiting(rate_bound);
  if (r.ended) {
    ended_ = true;
    return 0;
  }
  if (r.error) throw ConnectionLost(connection_cut_text(r.error));
  body_bytes_ += r.bytes;
  return r.bytes;
}

#ifdef __linux__
std::optional<std::size_t> SocketExchange::read_into_file(int fd, std::size_t size) {
  const std::optional<std::size_t> n = gather_into_file(fd, size);
  if (n && *n > 0) flush_into_file(fd);
  return n;
}

std::optional<std::size_t> SocketExchange::gather_into_file(int fd, std::size_t size) {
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
  if (!pipe_) pipe_ = std::make_unique<SplicePipe>();
  // Only where the bytes pass the socket unchanged can they move from it into the file.
  if (!stream_.native_socket() || !pipe_->open()) {
    splice_refused_ = true;
    return std::nullopt;
  }
  const std::optional<std::size_t> n = splice_in(fd, size);
  if (!n) {
    // Nothing was taken from the socket: the caller reads the ordinary way.
    flush_into_file(fd);
    splice_refused_ = true;
  }
  return n;
}

std::optional<std::size_t> SocketExchange::splice_in(int fd, std::size_t size) {
  const NativeSocket socket = *stream_.native_socket();
  bool rate_bound = false;
  const SteadyTime deadline = body_deadline(rate_bound);
  for (;;) {
    const ssize_t n = ::splice(socket, nullptr, pipe_->write_end, nullptr, std::min(size, pipe_->capacity),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      const auto moved = static_cast<std::size_t>(n);
      pipe_->held += moved;
      body_bytes_ += moved;
      return moved;
    }
    if (n == 0) {
      ended_ = true;
      return 0;
    }
    const int code = errno;
    if (interrupted(code)) continue;
    if (code == EINVAL || code == ENOSYS) return std::nullopt;
    if (!would_block(code)) throw ConnectionLost(connection_cut_text(code));
    // A full pipe refuses as an empty socket does; either way the file takes what waits while the peer sends.
    if (pipe_->held > 0) {
      flush_into_file(fd);
      continue;
    }
    const Wait w = stream_.wait_readable(deadline);
    if (w == Wait::timed_out) fail_waiting(rate_bound);
    if (w == Wait::failed) throw ConnectionLost(connection_cut_text(last_socket_error()));
  }
}

void SocketExchange::flush_into_file(int fd) {
  if (!pipe_ || pipe_->held == 0) return;
  const std::size_t size = pipe_->held;
  pipe_->held = 0;
  pipe_->drain_into(fd, size);
}
#endif

void SocketExchange::send_json(unsigned status, const nlohmann::ordered_json& payload) {
  if (answered_) throw std::logic_error("answer already sent");
  answered_ = true;
  write(json_answer_bytes(status, payload, http_date_now()));
}

void SocketExchange::send_plain(unsigned status) {
  answered_ = true;
  write_quietly(plain_answer_bytes(status));
}

void SocketExchange::finish() {
  stream_.end_sending();
  if (ended_) return;
  const SteadyTime until = after(std::min(LINGER_SECONDS, shared_.options.idle_timeout));
  std::size_t dropped = 0;
  char sink[READ_PIECE];
  while (dropped < LINGER_BYTES) {
    auto r = stream_.read_some(sink, sizeof sink, until);
    if (r.timed_out || r.error || r.ended) break;
    dropped += r.bytes;
  }
}

void SocketExchange::start_body() {
  if (body_started_) return;
  body_started_ = true;
  body_start_ = std::chrono::steady_clock::now();
  auto expect = header("Expect");
  // HTTP/1.0 peers do not know interim answers; they must be ignored for them.
  if (expect && head_.version() >= 11 && iequals(*expect, "100-continue")) {
    write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  }
}

SteadyTime SocketExchange::body_deadline(bool& rate_bound) const {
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

Io SocketExchange::read_into_buffer(SteadyTime deadline) {
  auto space = buffer_.prepare(READ_PIECE);
  auto r = stream_.read_some(static_cast<char*>(space.data()), space.size(), deadline);
  buffer_.commit(r.bytes);
  return r;
}

void SocketExchange::write(std::string_view bytes) { stream_.write_all(bytes, after(shared_.options.idle_timeout)); }

void SocketExchange::write_quietly(std::string_view bytes) {
  try {
    write(bytes);
  } catch (const std::exception&) {
    // The peer is gone or stuck; the connection ends either way.
  }
}

}  // namespace zd::httpd
