#pragma once
// The server's side of one connection's socket: the platform's socket calls, waits with deadlines, and the stream
// through which the exchange reads and writes (the seam where an encrypting layer would go).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace zd::httpd {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif
int last_socket_error();
bool would_block(int code);
bool interrupted(int code);
// The socket was shut down on this side (Windows reports that where others report the end of the stream).
bool shut_down_here(int code);
void close_socket(NativeSocket s);
// Both directions: reads and writes on it fail at once (a stop, or an evicted connection).
void cut_socket(NativeSocket s);
void end_sending(NativeSocket s);
bool make_nonblocking(NativeSocket s);

// A connection that broke under us, in the words the peer and the log get.
std::string connection_cut_text(int code);

using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime after(double seconds);

enum class Wait { ready, timed_out, failed };

// Set for a connection that the server cuts at shutdown. Windows does not wake a WSAPoll on a socket that was
// shut down locally, so there the wait looks at it in short steps.
using CutFlag = std::atomic<bool>;

// Waits until the socket can be read (or written) or the deadline passes.
Wait wait_for_socket(NativeSocket s, const CutFlag& cut, bool for_write, SteadyTime deadline);

struct Io {
  std::size_t bytes = 0;
  bool timed_out = false;
  bool ended = false;  // the peer closed its side
  int error = 0;
};

// The bytes of one connection as the exchange reads and writes them. Today the plain socket; an encrypting layer
// would stand here, between the accepted socket and the exchange.
class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // One read of at most `size` bytes, waiting for them until `deadline`; what is there already is taken at once.
  virtual Io read_some(char* out, std::size_t size, SteadyTime deadline) = 0;
  // All of `bytes`, each wait for room ending at `deadline`; fails with std::runtime_error (German text).
  virtual void write_all(std::string_view bytes, SteadyTime deadline) = 0;
  // Nothing more comes from this side; the peer reads the end after the answer.
  virtual void end_sending() = 0;
  // The socket itself where the bytes pass it unchanged, so that the zero-copy moves may read it directly (after
  // what read_some has taken); nothing where they may not.
  virtual std::optional<NativeSocket> native_socket() const = 0;
  // For those moves: waits until the socket can be read.
  virtual Wait wait_readable(SteadyTime deadline) = 0;
  // The public key (hex) that the peer proved in an encrypted connection; nothing for a plain one.
  virtual std::optional<std::string> peer_key() const { return std::nullopt; }
};

// The plain socket of a connection, which stays the server's (it closes the descriptor).
class SocketStream final : public ConnectionStream {
 public:
  SocketStream(NativeSocket socket, const CutFlag& cut) : socket_(socket), cut_(cut) {}
  Io read_some(char* out, std::size_t size, SteadyTime deadline) override;
  void write_all(std::string_view bytes, SteadyTime deadline) override;
  void end_sending() override;
  std::optional<NativeSocket> native_socket() const override { return socket_; }
  Wait wait_readable(SteadyTime deadline) override;

 private:
  const NativeSocket socket_;
  const CutFlag& cut_;
};

}  // namespace zd::httpd
