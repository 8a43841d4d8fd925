/*
 * Wraps the Winsock and POSIX socket calls behind one set of functions and builds the plain
 * connection stream on them. Reads and writes try the socket first and turn to the shared wait
 * only when the call would block, so the socket must be non-blocking for the deadlines to hold.
 * Reads report their outcome in an Io, while writes throw. The stream never closes the descriptor,
 * and it keeps a reference to the cut flag, which must outlive it.
 */
#include "service/http_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/system_text.h"

namespace zd::httpd {

#ifdef _WIN32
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
int last_socket_error() { return errno; }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }
// Here recv returns 0 after a local shutdown, so no error code needs to be read as the end of the
// stream.
bool shut_down_here(int) { return false; }
void close_socket(NativeSocket s) { ::close(s); }
void cut_socket(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }
void end_sending(NativeSocket s) { ::shutdown(s, SHUT_WR); }
bool make_nonblocking(NativeSocket s) {
  // The flags are read first and written back with O_NONBLOCK added, so that those already set
  // survive.
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

std::string connection_cut_text(int code) {
  return "Verbindung unterbrochen: " + system_error_text(std::error_code(code, std::system_category()));
}

SteadyTime after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

#ifdef _WIN32
constexpr int CUT_CHECK_MS = 50;
#endif

// The deadline is a fixed point in time, so interrupted or shortened polls go round the loop
// without extending it. Once it has passed, the answer is timed_out without a look at the socket.
Wait wait_for_socket(NativeSocket s, const CutFlag& cut, bool for_write, SteadyTime deadline) {
  for (;;) {
    // Rounded up: with 0.3 ms left the poll gets 1 ms, where rounding down to 0 would report the
    // time-out early.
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
    // With 400 ms left this still returns after at most 50 ms, so that the loop sees `cut`.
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

// `size` must be above 0: a recv of no bytes returns 0, which is taken for the end of the stream.
Io SocketStream::read_some(char* out, std::size_t size, SteadyTime deadline) {
  const NativeSocket s = socket_;
  Io r;
  for (;;) {
#ifdef _WIN32
    // Winsock takes the length as an int, hence the cap; a larger request just gets fewer bytes.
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
    const Wait w = wait_for_socket(s, cut_, false, deadline);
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

// A send may take only part: of 1000 bytes with 600 accepted, the loop goes on with the last 400.
// After a throw, part of the answer may already be out.
void SocketStream::write_all(std::string_view bytes, SteadyTime deadline) {
  const NativeSocket s = socket_;
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = ::send(s, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
#else
    // Without MSG_NOSIGNAL, a write to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the whole process.
    const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int code = last_socket_error();
    if (n < 0 && interrupted(code)) continue;
    if (n < 0 && would_block(code)) {
      const Wait w = wait_for_socket(s, cut_, true, deadline);
      if (w == Wait::timed_out) throw std::runtime_error("Zeitüberschreitung beim Senden der Antwort.");
      if (w == Wait::ready) continue;
    }
    throw std::runtime_error(connection_cut_text(code));
  }
}

// The qualifier is needed: inside the class the member's name hides the free function.
void SocketStream::end_sending() { httpd::end_sending(socket_); }

Wait SocketStream::wait_readable(SteadyTime deadline) { return wait_for_socket(socket_, cut_, false, deadline); }

}  // namespace zd::httpd
