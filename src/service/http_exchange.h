#pragma once
// One request on an admitted connection, as the route sees it (Exchange): its head, its body as it arrives, the
// answer. It reads and writes only through the connection's stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "service/http_admission.h"
#include "service/http_server.h"
#include "service/http_socket.h"

namespace zd::httpd {

class SocketExchange : public Exchange {
 public:
  SocketExchange(Shared& shared, Connection& connection, ConnectionStream& stream);
  ~SocketExchange() override;

  // Reads the request head, all of it before the head deadline. Returns false when the peer went away or
  // stayed too long, or when the head was unparsable (then a 400 has been written).
  bool read_head();

  const RequestHead& head() const override { return head_; }
  std::string remote_address() const override { return connection_.remote; }
  std::uint16_t local_port() const override { return connection_.local_port; }
  std::size_t read_some(char* buffer, std::size_t size) override;
#ifdef __linux__
  std::optional<std::size_t> read_into_file(int fd, std::size_t size) override;
  std::optional<std::size_t> gather_into_file(int fd, std::size_t size) override;
  void flush_into_file(int fd) override;
#endif
  void send_json(unsigned status, const nlohmann::ordered_json& payload) override;
  bool answered() const override { return answered_; }
  void mark_trusted() override { shared_.trust(connection_); }
  std::optional<std::string> peer_key() const override { return stream_.peer_key(); }

  void send_plain(unsigned status);
  // Ends the connection: our side is shut down first, then what the peer still sends is dropped briefly.
  void finish();

 private:
  void start_body();
  // A peer that keeps sending a byte now and then would hold the connection for as long as it likes; after
  // a grace time the body must arrive at a minimum average rate.
  SteadyTime body_deadline(bool& rate_bound) const;
  Io read_into_buffer(SteadyTime deadline);
  void write(std::string_view bytes);
  void write_quietly(std::string_view bytes);
#ifdef __linux__
  // The socket's bytes into the splice pipe; nothing when the system refuses the move.
  std::optional<std::size_t> splice_in(int fd, std::size_t size);
#endif

  Shared& shared_;
  Connection& connection_;
  ConnectionStream& stream_;
  boost::beast::flat_buffer buffer_;
  RequestHead head_;
  bool answered_ = false;
  bool body_started_ = false;
  bool ended_ = false;
  SteadyTime body_start_{};
  std::size_t body_bytes_ = 0;
#ifdef __linux__
  // The pipe between socket and file: made for a body that is spliced only (small requests never pay for its
  // two descriptors) and closed with the exchange.
  struct SplicePipe;
  std::unique_ptr<SplicePipe> pipe_;
  bool splice_refused_ = false;
#endif
};

}  // namespace zd::httpd
