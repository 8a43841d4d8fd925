#pragma once
// The receive side of POST /upload below the route: one reader for a body of declared length, one for a chunked
// body, and the one sink that both feed (it writes the file, keeps the part's count, lets the hash follow and
// reports progress).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sha256.h"

namespace zd {

class Clock;
class EventChannel;
class Exchange;
class IncomingFile;
class ResumablePart;

inline constexpr std::string_view PREMATURE = "Verbindung wurde vorzeitig beendet.";
inline constexpr std::string_view TOO_LARGE = "Datei ist größer als 20 GiB.";

// A system failure while receiving, as the sender and the receiver's window read it: the disk that ran full is
// the receive folder's.
std::string receive_failure_text(const std::error_code& code);

// Where an upload's bytes go. `offset` bytes are in the file already (a kept part); `total` is the size the
// progress events name (-1 when it is not known).
class UploadSink {
 public:
  UploadSink(IncomingFile& file, ResumablePart* part, std::unique_ptr<FileHasher> hash, EventChannel& events,
             const Clock& clock, std::string name, std::int64_t offset, std::int64_t total);

  // Writes bytes from memory; the kept part counts them at once.
  void write(const char* data, std::size_t size);
  void write_parts(const std::vector<std::string_view>& parts);
#ifndef _WIN32
  // Runs one of the exchange's zero-copy moves into the file, `move(descriptor)`; a failed write into the file
  // fails as write() does.
  std::optional<std::size_t> move_in(const std::function<std::optional<std::size_t>(int)>& move);
  void flush_moved(Exchange& exchange);
  // Bytes that a zero-copy move put into the file, for the kept part's count.
  void moved(std::size_t size);
#endif
  // `size` more bytes of the body have been taken (counted; the file learns of them with arrived()).
  void add(std::size_t size) { received_ += static_cast<std::int64_t>(size); }
  // Everything counted is in the file: its writing out may begin, the hash may read it.
  void arrived();
  // One progress event now; or, throttled, every CHUNK_SIZE or PROGRESS_INTERVAL (and always for the last).
  void report();
  void report_throttled(bool last);

  std::int64_t received() const { return received_; }
  // Bytes until the next CHUNK_SIZE since the last report is complete.
  std::int64_t until_next_report() const;
  // The hash of the whole file once it is complete; the hash's reading handle is gone afterwards.
  std::optional<Sha256Digest> finish_hash();
  // Drops the kept part (a full disk keeps no hidden bytes, nor bytes that proved wrong).
  void drop_part();

 private:
  IncomingFile& file_;
  ResumablePart* part_;
  std::unique_ptr<FileHasher> hash_;
  EventChannel& events_;
  const Clock& clock_;
  const std::string name_;
  std::int64_t received_;
  const std::int64_t total_;
  std::int64_t reported_ = 0;
  double reported_at_;
};

// A read buffer over the raw body, so that the size lines of the chunked coding cost no call per byte.
class BodyReader {
 public:
  explicit BodyReader(Exchange& exchange) : ex_(exchange) {}

  // Up to `size` bytes; fewer only at the end of the stream. Past what is buffered, the bytes go straight
  // into `out`: file data is never copied twice.
  // Hands each part to `sink` as soon as it has arrived, while it is still in the cache.
  // Reads from the connection are capped at PART_SIZE: large writes into a fresh file cost the kernel
  // far more per byte than a few smaller ones.
  // What was buffered goes out together with the first read after it.
  std::size_t read_each(char* out, std::size_t size, const std::function<void(const char*, std::size_t)>& sink);

  // Chunk data where it lies in the read buffer, up to `size` bytes; empty only at the end of the stream.
  // The bytes stay valid until release(): the buffer is filled on behind them, and when too little room is
  // left, `make_room` is called first, which must write out what was handed out and call release().
  std::string_view take_in_place(std::size_t size);
  void release() { held_ = false; }
  void on_full(std::function<void()> make_room) { make_room_ = std::move(make_room); }
  std::size_t buffered() const { return end_ - begin_; }
  // The next reads from the connection take no more than `size` bytes together: the framing expected there,
  // so that the chunk data after it is still in the connection for the zero-copy move.
  void read_at_most(std::size_t size) { limit_ = size; }

  // A few bytes (a chunk boundary) read through the buffer, so that the size line and data after them come
  // in the same read from the connection.
  std::size_t read_small(char* out, std::size_t size);

  // One line up to and including its LF, of at most `limit` bytes; empty only at the end of the stream.
  std::string readline(std::size_t limit);

 private:
  // Room for a gathered write of chunk data and the read that completes it.
  static constexpr std::size_t BUFFER_SIZE = 1024 * 1024;
  static constexpr std::size_t PART_SIZE = 256 * 1024;
  static constexpr std::size_t MIN_READ = 64 * 1024;

  std::size_t take_buffered(char* out, std::size_t size);
  // Reads as much as the connection has (a part at most) behind what was read before; called only once
  // everything buffered is taken. Chunk data that comes along is written out from here, never copied.
  bool fill();

  Exchange& ex_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool held_ = false;      // bytes before begin_ were handed out in place and are not written yet
  std::size_t limit_ = 0;  // bytes the next reads may take at most; 0: no limit
  std::function<void()> make_room_;
};

// Reads a body of declared length until the sink has `end` bytes (the kept part's included).
void read_declared_body(Exchange& exchange, BodyReader& body, UploadSink& sink, std::int64_t end);
// Reads a chunked body to its last chunk and the trailer after it.
void read_chunked_body(Exchange& exchange, BodyReader& body, UploadSink& sink);

}  // namespace zd
