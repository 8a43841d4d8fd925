#include "service/upload_body.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/clock.h"
#include "common/constants.h"
#include "common/event_channel.h"
#include "common/system_text.h"
#include "service/http_server.h"
#include "service/upload.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"

namespace zd {
namespace {

constexpr std::size_t SIZE_LINE_LIMIT = 256;
constexpr std::size_t TRAILER_LINE_LIMIT = 4096;
constexpr std::string_view CHUNKED_PREMATURE = "Chunked-Verbindung wurde vorzeitig beendet.";
// A declared body at least this large moves by the zero-copy path.
constexpr std::int64_t ZERO_COPY_THRESHOLD = 256 * 1024;
constexpr std::size_t GATHER_SIZE = 256 * 1024;
constexpr std::size_t SMALL_CHUNK = 4096;
// A chunk with at least this much data not yet read goes by the zero-copy move.
constexpr std::int64_t ZERO_COPY_CHUNK = 32 * 1024;
constexpr double PROGRESS_INTERVAL = 0.05;

[[noreturn]] void fail(std::string_view message) { throw std::runtime_error(std::string(message)); }

// The size of a chunk from its size line: hex digits before any ";", white space around ignored.
// Sizes above the file limit are cut to one more than the limit; that is refused all the same.
std::int64_t parse_chunk_size(const std::string& line) {
  if (line.size() >= SIZE_LINE_LIMIT && line.back() != '\n') throw std::runtime_error("Ungültige Chunk-Größe.");
  std::string_view text(line);
  text = text.substr(0, text.find(';'));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) throw std::runtime_error("Ungültige Chunk-Größe.");
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) throw std::runtime_error("Ungültige Chunk-Größe.");
    value = std::min<std::int64_t>(value * 16 + digit, MAX_FILE_BYTES + 1);
  }
  return value;
}

}  // namespace

std::string receive_failure_text(const std::error_code& code) {
  if (code.default_error_condition() == std::errc::no_space_on_device)
    return "Kein Speicherplatz mehr im Empfangsordner.";
  return system_error_text(code);
}

// ---------------------------------------------------------------------------------------------------------
// The sink

UploadSink::UploadSink(IncomingFile& file, ResumablePart* part, std::unique_ptr<FileHasher> hash, EventChannel& events,
                       const Clock& clock, std::string name, std::int64_t offset, std::int64_t total)
    : file_(file),
      part_(part),
      hash_(std::move(hash)),
      events_(events),
      clock_(clock),
      name_(std::move(name)),
      received_(offset),
      total_(total),
      reported_(offset),
      reported_at_(clock.monotonic()) {}

void UploadSink::write(const char* data, std::size_t size) {
  try {
    file_.write(data, size);
  } catch (const std::system_error&) {
    if (part_) drop_part();
    throw;
  }
  if (part_) part_->written(size);
}

void UploadSink::write_parts(const std::vector<std::string_view>& parts) { file_.write_parts(parts); }

#ifndef _WIN32
std::optional<std::size_t> UploadSink::move_in(const std::function<std::optional<std::size_t>(int)>& move) {
  try {
    return move(file_.descriptor());
  } catch (const std::system_error& error) {
    if (part_) drop_part();
    throw std::runtime_error(receive_failure_text(error.code()));
  }
}

void UploadSink::flush_moved(Exchange& exchange) {
  move_in([&](int fd) {
    exchange.flush_into_file(fd);
    return std::optional<std::size_t>();
  });
}

void UploadSink::moved(std::size_t size) {
  if (part_) part_->written(size);
}
#endif

void UploadSink::arrived() {
  file_.arrived(received_);
  if (hash_) hash_->advance(received_);
}

std::int64_t UploadSink::until_next_report() const { return reported_ + CHUNK_SIZE - received_; }

void UploadSink::report() {
  reported_ = received_;
  reported_at_ = clock_.monotonic();
  events_.post(ev::IncomingProgress{name_, received_, total_});
}

void UploadSink::report_throttled(bool last) {
  const double now = clock_.monotonic();
  if (received_ == reported_) return;
  if (!last && received_ - reported_ < CHUNK_SIZE && now - reported_at_ < PROGRESS_INTERVAL) return;
  report();
}

std::optional<Sha256Digest> UploadSink::finish_hash() {
  const std::optional<Sha256Digest> digest = hash_->finish(received_);
  hash_.reset();  // its reading handle goes before the file is renamed or removed
  return digest;
}

void UploadSink::drop_part() {
  hash_.reset();  // its reading handle would keep the file (Windows)
  if (part_) part_->drop();
}

// ---------------------------------------------------------------------------------------------------------
// The buffered reader

std::size_t BodyReader::read_each(char* out, std::size_t size,
                                  const std::function<void(const char*, std::size_t)>& sink) {
  std::size_t got = take_buffered(out, size);
  std::size_t passed = 0;
  while (got < size && !eof_) {
    const std::size_t n = ex_.read_some(out + got, std::min(size - got, PART_SIZE));
    if (n == 0) eof_ = true;
    got += n;
    if (got > passed) {
      sink(out + passed, got - passed);
      passed = got;
    }
  }
  if (got > passed) sink(out + passed, got - passed);
  return got;
}

std::string_view BodyReader::take_in_place(std::size_t size) {
  if (begin_ == end_ && !fill()) return {};
  const std::size_t n = std::min(size, end_ - begin_);
  const std::string_view data(buffer_.get() + begin_, n);
  begin_ += n;
  held_ = true;
  return data;
}

std::size_t BodyReader::read_small(char* out, std::size_t size) {
  std::size_t got = take_buffered(out, size);
  while (got < size && fill()) got += take_buffered(out + got, size - got);
  return got;
}

std::string BodyReader::readline(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (begin_ == end_ && !fill()) break;
    const std::size_t span = std::min(end_ - begin_, limit - line.size());
    const char* start = buffer_.get() + begin_;
    const void* lf = std::memchr(start, '\n', span);
    const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : span;
    line.append(start, n);
    begin_ += n;
    if (lf) break;
  }
  return line;
}

std::size_t BodyReader::take_buffered(char* out, std::size_t size) {
  const std::size_t n = std::min(size, end_ - begin_);
  if (n > 0) std::memcpy(out, buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

bool BodyReader::fill() {
  if (eof_) return false;
  if (!buffer_) buffer_.reset(new char[BUFFER_SIZE]);
  if (held_ && BUFFER_SIZE - end_ < MIN_READ) {
    make_room_();
    if (held_) throw std::logic_error("chunk data still held");
  }
  if (!held_) begin_ = end_ = 0;
  std::size_t want = std::min(BUFFER_SIZE - end_, PART_SIZE);
  if (limit_ > 0) want = std::min(want, limit_);
  const std::size_t n = ex_.read_some(buffer_.get() + end_, want);
  if (n == 0) eof_ = true;
  limit_ -= std::min(limit_, n);
  end_ += n;
  return n > 0;
}

// ---------------------------------------------------------------------------------------------------------
// A body of declared length

#ifndef _WIN32
namespace {

// Moves up to `want` bytes from the connection into the file inside the kernel; fewer when the system refuses
// the move (then the rest goes the ordinary way) or the stream ends (`ended`).
std::size_t move_declared(Exchange& exchange, UploadSink& sink, std::size_t want, bool& ended) {
  std::size_t got = 0;
  while (got < want) {
    const std::optional<std::size_t> n = sink.move_in([&](int fd) { return exchange.read_into_file(fd, want - got); });
    if (!n) break;
    if (*n == 0) {
      ended = true;
      break;
    }
    got += *n;
  }
  return got;
}

}  // namespace
#endif

void read_declared_body(Exchange& exchange, BodyReader& body, UploadSink& sink, std::int64_t end) {
  std::unique_ptr<char[]> piece(new char[CHUNK_SIZE]);
  const auto write = [&](const char* data, std::size_t size) { sink.write(data, size); };
#ifndef _WIN32
  // A larger body moves from the socket into the file inside the kernel, piece by piece as before; a small
  // one is not worth the pipe this takes.
  bool zero_copy = end - sink.received() >= ZERO_COPY_THRESHOLD;
#else
  (void)exchange;
#endif
  // Each piece is read (written part by part as it arrives), then counted and reported once.
  while (sink.received() < end) {
    const auto want = static_cast<std::size_t>(std::min(CHUNK_SIZE, end - sink.received()));
#ifndef _WIN32
    if (zero_copy) {
      bool ended = false;
      const std::size_t got = move_declared(exchange, sink, want, ended);
      if (got > 0) {
        sink.add(got);
        sink.arrived();
        sink.moved(got);
        sink.report();
      }
      if (ended) fail(PREMATURE);
      if (got == want) continue;
      zero_copy = false;  // refused by the system: the rest goes the ordinary way
      if (got > 0) continue;
    }
#endif
    const std::size_t n = body.read_each(piece.get(), want, write);
    if (n == 0) fail(PREMATURE);
    sink.add(n);
    sink.arrived();
    sink.report();
  }
}

// ---------------------------------------------------------------------------------------------------------
// A chunked body

namespace {

// Chunk data stays where it was read and is written from there, in one call per GATHER_SIZE or more, however
// small the chunks; progress goes out every MiB or 50 ms, and once at the end with the whole count.
class ChunkedBody {
 public:
  ChunkedBody(Exchange& exchange, BodyReader& body, UploadSink& sink) : ex_(exchange), body_(body), sink_(sink) {
    body_.on_full([this] { write_gathered(); });
  }

  void read() {
    for (;;) {
      const std::string line = body_.readline(SIZE_LINE_LIMIT);
      if (line.empty()) fail(CHUNKED_PREMATURE);
      const std::int64_t size = parse_chunk_size(line);
      if (size == 0) return finish();
      if (sink_.received() + size > MAX_FILE_BYTES) fail(TOO_LARGE);
      read_data(size);
      read_boundary(size, line.size());
    }
  }

 private:
  void finish() {
    write_gathered();
    sink_.report_throttled(true);
    for (;;) {
      const std::string trailer = body_.readline(TRAILER_LINE_LIMIT);
      if (trailer.empty() || trailer == "\r\n" || trailer == "\n") break;
    }
  }

  void read_data(std::int64_t size) {
    std::int64_t left = size;
    bool moved = false;  // data of this chunk went by the zero-copy move
    while (left > 0) {
      // Cut where the next MiB is complete, so that its progress event shows the whole MiB.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, sink_.until_next_report()));
#ifndef _WIN32
      if (zero_copy_ && body_.buffered() == 0 && (moved || left >= ZERO_COPY_CHUNK)) {
        if (const std::optional<std::size_t> n = move_data(want)) {
          moved = true;
          left -= static_cast<std::int64_t>(*n);
          continue;
        }
        zero_copy_ = false;  // refused by the system: the rest goes the ordinary way
      }
#endif
      (void)moved;
      const std::string_view data = body_.take_in_place(want);
      if (data.empty()) fail(CHUNKED_PREMATURE);
      gather(data);
      sink_.add(data.size());
      if (gathered_ >= GATHER_SIZE) write_gathered();
      sink_.report_throttled(false);
      left -= static_cast<std::int64_t>(data.size());
    }
  }

  void read_boundary(std::int64_t size, std::size_t line_size) {
#ifndef _WIN32
    // Most senders frame their chunks alike: after a large chunk only the CRLF and a size line as long as this
    // one are read, so that the next chunk's data is still in the connection for the zero-copy move.
    const std::size_t framing = 2 + line_size;
    if (zero_copy_ && size >= ZERO_COPY_CHUNK && body_.buffered() < framing)
      body_.read_at_most(framing - body_.buffered());
#else
    (void)size;
    (void)line_size;
#endif
    char boundary[2];
    if (body_.read_small(boundary, 2) != 2 || boundary[0] != '\r' || boundary[1] != '\n')
      throw std::runtime_error("Ungültige Chunk-Begrenzung.");
  }

#ifndef _WIN32
  // A large chunk's data that is not read yet moves from the socket into the file inside the kernel, gathered
  // in the exchange's pipe over several chunks. Nothing when the system refuses it.
  std::optional<std::size_t> move_data(std::size_t want) {
    if (gathered_ > 0) write_gathered();
    const std::optional<std::size_t> n = sink_.move_in([&](int fd) { return ex_.gather_into_file(fd, want); });
    if (!n) return n;
    if (*n == 0) fail(CHUNKED_PREMATURE);
    piped_ = true;
    sink_.add(*n);
    // Into the file every MiB, so that its writing out starts as early as for a declared body.
    if (sink_.received() - flushed_ >= CHUNK_SIZE) {
      flush_piped();
      flushed_ = sink_.received();
      sink_.arrived();
    }
    sink_.report_throttled(false);
    return n;
  }

  void flush_piped() {
    if (!piped_) return;
    piped_ = false;
    sink_.flush_moved(ex_);
  }
#endif

  void write_gathered() {
#ifndef _WIN32
    flush_piped();
#endif
    if (gathered_ > 0) sink_.write_parts(parts_);
    parts_.clear();
    gathered_ = 0;
    body_.release();
    sink_.arrived();
  }

  // A small chunk is moved up against the one before it (over the framing between them, which is read
  // already): many tiny chunks cost a few copied bytes instead of one part each in the write.
  void gather(std::string_view data) {
    if (!parts_.empty()) {
      std::string_view& last = parts_.back();
      char* end = const_cast<char*>(last.data() + last.size());
      if (end == data.data() || data.size() < SMALL_CHUNK) {
        if (end != data.data()) std::memmove(end, data.data(), data.size());
        last = std::string_view(last.data(), last.size() + data.size());
        gathered_ += data.size();
        return;
      }
    }
    parts_.push_back(data);
    gathered_ += data.size();
  }

  Exchange& ex_;
  BodyReader& body_;
  UploadSink& sink_;
  std::vector<std::string_view> parts_;
  std::size_t gathered_ = 0;
#ifndef _WIN32
  bool zero_copy_ = true;
  bool piped_ = false;  // bytes wait in the exchange: they go into the file before anything written from here
  std::int64_t flushed_ = 0;
#endif
};

}  // namespace

void read_chunked_body(Exchange& exchange, BodyReader& body, UploadSink& sink) {
  ChunkedBody(exchange, body, sink).read();
}

}  // namespace zd
