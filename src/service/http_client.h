#pragma once
// Outgoing HTTP/1.1 requests. Every request opens its own connection, which is closed afterwards whatever
// happens; the time-out applies to the connect and to every single read and write.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd {

namespace tls {
class Context;
}

// The far end of an encrypted connection: our TLS context, the key (hex) it must prove and its name for the
// text when it proves another.
struct TlsPeer {
  std::shared_ptr<tls::Context> context;
  std::string key;
  std::string name;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Failures carry a message for the user (German) and travel as std::runtime_error.
class ClientConnection {
 public:
  // With `tls`, the connection is TLS 1.3 and fails with tls::key_changed_text when the peer proves another key.
  ClientConnection(const std::string& host, std::uint16_t port, double timeout_seconds, const TlsPeer* tls = nullptr);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Sends the request line, "Host", then the headers in the given order, then the empty line.
  void send_head(std::string_view method, std::string_view target, const HeaderList& headers);
  void send_body(std::string_view bytes);
  // Sends `size` bytes of the open file `fd` from `offset` without copying them through user memory (Linux:
  // sendfile). Returns the bytes sent: fewer only at the end of the file. Returns nothing, having sent nothing,
  // when the system refuses this kind of file; the caller then reads and sends it with send_body.
  std::optional<std::size_t> send_file_part(int fd, std::int64_t offset, std::size_t size);
  // Reads one whole answer.
  HttpAnswer read_answer();
  // Cuts the connection both ways; may be called from another thread, and whatever this connection is blocked
  // in then fails.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One complete exchange with a body held in memory.
HttpAnswer http_request(const std::string& host, std::uint16_t port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body, double timeout_seconds,
                        const TlsPeer* tls = nullptr);

}  // namespace zd
