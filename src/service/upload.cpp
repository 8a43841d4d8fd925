// POST /upload in both directions: the receiving route and PeerClient::send_file.
#include "service/upload.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/json_text.h"
#include "common/labels.h"
#include "common/system_text.h"
#include "common/utf8.h"
#include "service/handler.h"
#include "service/http_client.h"
#include "service/runtime.h"
#include "service/transfer_check.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"

namespace zd {

// ---------------------------------------------------------------------------------------------------------
// Text helpers

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_file_name_header(std::string_view utf8_name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8_name.size() * 3);
  for (char ch : utf8_name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string decode_file_name_header(std::string_view value) {
  // Non-ASCII header bytes are ISO-8859-1 characters and stay as they are; only the ASCII runs are
  // percent-decoded, each run read as UTF-8 on its own.
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b >= 0x80) {
      append_utf8(out, b);
      ++i;
      continue;
    }
    std::string run;
    while (i < value.size() && static_cast<unsigned char>(value[i]) < 0x80) {
      if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
        run += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
        i += 3;
      } else {
        run += value[i];
        ++i;
      }
    }
    out += utf8_with_replacement(run);
  }
  return out;
}

std::string guess_mime_type(std::string_view file_name) {
  static const std::unordered_map<std::string, std::string> TYPES = {
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"rtf", "application/rtf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"bz2", "application/x-bzip2"},
      {"xz", "application/x-xz"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"},
      {"zst", "application/zstd"},
      {"apk", "application/vnd.android.package-archive"},
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"msi", "application/x-msi"},
      {"deb", "application/vnd.debian.binary-package"},
      {"iso", "application/x-iso9660-image"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"mid", "audio/midi"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},
      {"3gp", "video/3gpp"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"epub", "application/epub+zip"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"sh", "application/x-sh"},
      {"py", "text/x-python"},
      {"c", "text/x-c"},
      {"h", "text/x-c"},
      {"cpp", "text/x-c++"},
      {"java", "text/x-java"},
  };
  // The extension is what follows the last dot; a name whose only dot leads (".bashrc") has none.
  const auto slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto it = TYPES.find(ext);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// ---------------------------------------------------------------------------------------------------------
// Files

namespace {

std::string system_message(int code) { return system_error_text(std::error_code(code, std::system_category())); }

// A system failure while receiving, as the sender and the receiver's window read it: the disk that ran full is
// the receive folder's.
std::string receive_failure_text(const std::error_code& code) {
  if (code.default_error_condition() == std::errc::no_space_on_device)
    return "Kein Speicherplatz mehr im Empfangsordner.";
  return system_error_text(code);
}

// The local file that send_file streams.
class SourceFile {
 public:
  explicit SourceFile(const std::filesystem::path& path) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail_with(GetLastError(), path);
#else
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail_with(errno, path);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
#endif
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
#ifdef _WIN32
    CloseHandle(handle_);
#else
    ::close(fd_);
#endif
  }

#ifndef _WIN32
  int descriptor() const { return fd_; }
  // Where read_full goes on after pieces that were sent straight from the file.
  void seek(std::int64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail_with(errno, {});
  }
#endif

  // Fills `size` bytes; fewer only at the end of the file.
  std::size_t read_full(char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
#ifdef _WIN32
      DWORD n = 0;
      const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
      if (!ReadFile(handle_, out + got, part, &n, nullptr)) fail_with(GetLastError(), {});
#else
      const ssize_t n = ::read(fd_, out + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_with(errno, {});
      }
#endif
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  [[noreturn]] static void fail_with(unsigned long code, const std::filesystem::path& path) {
    std::string message = system_message(static_cast<int>(code));
    if (!path.empty()) message += ": " + path_to_utf8(path);
    throw std::runtime_error(message);
  }
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// ---------------------------------------------------------------------------------------------------------
// The request body

constexpr std::size_t SIZE_LINE_LIMIT = 256;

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
  template <class Sink>
  std::size_t read_each(char* out, std::size_t size, Sink&& sink) {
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

  // Chunk data where it lies in the read buffer, up to `size` bytes; empty only at the end of the stream.
  // The bytes stay valid until release(): the buffer is filled on behind them, and when too little room is
  // left, `make_room` is called first, which must write out what was handed out and call release().
  std::string_view take_in_place(std::size_t size) {
    if (begin_ == end_ && !fill()) return {};
    const std::size_t n = std::min(size, end_ - begin_);
    const std::string_view data(buffer_.get() + begin_, n);
    begin_ += n;
    held_ = true;
    return data;
  }
  void release() { held_ = false; }
  void on_full(std::function<void()> make_room) { make_room_ = std::move(make_room); }
  std::size_t buffered() const { return end_ - begin_; }
  // The next reads from the connection take no more than `size` bytes together: the framing expected there,
  // so that the chunk data after it is still in the connection for the zero-copy move.
  void read_at_most(std::size_t size) { limit_ = size; }

  // A few bytes (a chunk boundary) read through the buffer, so that the size line and data after them come
  // in the same read from the connection.
  std::size_t read_small(char* out, std::size_t size) {
    std::size_t got = take_buffered(out, size);
    while (got < size && fill()) got += take_buffered(out + got, size - got);
    return got;
  }

  // One line up to and including its LF, of at most `limit` bytes; empty only at the end of the stream.
  std::string readline(std::size_t limit) {
    std::string line;
    while (line.size() < limit) {
      if (begin_ == end_ && !fill()) break;
      const std::size_t span = std::min(end_ - begin_, limit - line.size());
      const char* start = buffer_.get() + begin_;
      const void* lf = std::memchr(start, '\n', span);
      const std::size_t n = lf ? static_cast<const char*>(lf) - start + 1 : span;
      line.append(start, n);
      begin_ += n;
      if (lf) break;
    }
    return line;
  }

 private:
  // Room for a gathered write of chunk data and the read that completes it.
  static constexpr std::size_t BUFFER_SIZE = 1024 * 1024;
  static constexpr std::size_t PART_SIZE = 256 * 1024;
  static constexpr std::size_t MIN_READ = 64 * 1024;

  std::size_t take_buffered(char* out, std::size_t size) {
    const std::size_t n = std::min(size, end_ - begin_);
    if (n > 0) std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
  }

  // Reads as much as the connection has (a part at most) behind what was read before; called only once
  // everything buffered is taken. Chunk data that comes along is written out from here, never copied.
  bool fill() {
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

  Exchange& ex_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool held_ = false;      // bytes before begin_ were handed out in place and are not written yet
  std::size_t limit_ = 0;  // bytes the next reads may take at most; 0: no limit
  std::function<void()> make_room_;
};

constexpr std::string_view PREMATURE = "Verbindung wurde vorzeitig beendet.";
constexpr std::int64_t ZERO_COPY_THRESHOLD = 256 * 1024;
constexpr std::size_t GATHER_SIZE = 256 * 1024;
constexpr std::size_t SMALL_CHUNK = 4096;
// A chunk with at least this much data not yet read goes by the zero-copy move.
constexpr std::int64_t ZERO_COPY_CHUNK = 32 * 1024;
constexpr double PROGRESS_INTERVAL = 0.05;

#ifndef _WIN32
// The exchange's zero-copy move; a failed write into the file carries the system's message like NewFile::write.
template <class Move>
auto into_file(Move&& move, ResumablePart* part) {
  try {
    return move();
  } catch (const std::system_error& error) {
    if (part) part->drop();  // a full disk keeps no hidden bytes
    throw std::runtime_error(receive_failure_text(error.code()));
  }
}
std::optional<std::size_t> moved_into_file(Exchange& exchange, int fd, std::size_t size, ResumablePart* part) {
  return into_file([&] { return exchange.read_into_file(fd, size); }, part);
}
#endif
constexpr std::string_view CHUNKED_PREMATURE = "Chunked-Verbindung wurde vorzeitig beendet.";
constexpr std::string_view TOO_LARGE = "Datei ist größer als 20 GiB.";
constexpr std::size_t TRAILER_LINE_LIMIT = 4096;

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

// ---------------------------------------------------------------------------------------------------------
// Receiving

// Posts IncomingFailed when it goes before received() was called, with the cause when one was given.
class IncomingEnd {
 public:
  IncomingEnd(EventChannel& events, std::string sender, std::string file_name)
      : events_(events), sender_(std::move(sender)), file_name_(std::move(file_name)) {}
  IncomingEnd(const IncomingEnd&) = delete;
  IncomingEnd& operator=(const IncomingEnd&) = delete;
  ~IncomingEnd() {
    if (received_) return;
    try {
      events_.post(ev::IncomingFailed{sender_, file_name_, cause_, resent_});
    } catch (...) {
      // Out of memory while unwinding: the display stays, the failure itself still reaches the sender.
    }
  }
  void received() { received_ = true; }
  void failed(std::string cause) { cause_ = std::move(cause); }
  // The sender sends the file again at once: no failure the user needs to hear of.
  void resent() { resent_ = true; }

 private:
  EventChannel& events_;
  std::string sender_, file_name_, cause_;
  bool received_ = false, resent_ = false;
};

void Handler::handle_upload(const Peer& peer) {
  const BodyFraming framing = body_framing(ex_);
  const bool chunked = framing.chunked;
  std::int64_t length = framing.length.value_or(-1);
  const UploadCheck check = UploadCheck::of(ex_);
  if (length < 0 && !chunked) return send_error(411, "Dateigröße fehlt.");
  if (length > MAX_FILE_BYTES + (check.sha256 ? std::int64_t{DIGEST_BYTES} : 0))
    return send_error(413, std::string(TOO_LARGE));
  if (check.sha256 && (chunked || length < std::int64_t{DIGEST_BYTES}))
    throw std::runtime_error("Ungültige Angaben zur Prüfsumme.");
  // An unasked upload meant for another instance of this program (or for a program that was here before): the
  // sender asks first, before any byte of it is taken.
  if (const auto meant_for = ex_.header(RECEIVER_HEADER); meant_for && *meant_for != rt_->instance_id())
    return send_error(ASK_FIRST_STATUS, "Bitte zuerst anfragen.");

  // Set once IncomingStart went out; it ends the receiver's display with the cause that the sender hears too.
  std::optional<IncomingEnd> incoming;
  try {
    receive_body(peer, chunked, length, check, incoming);
  } catch (const std::system_error& failure) {
    // The system's text alone (in German where the cause is known): its what() may carry local paths, which are
    // no business of the sender's.
    const std::string cause = receive_failure_text(failure.code());
    if (incoming) incoming->failed(cause);
    throw std::runtime_error(cause);
  } catch (const std::exception& failure) {
    if (incoming) incoming->failed(failure.what());
    throw;
  }
}

void Handler::receive_body(const Peer& peer, bool chunked, std::int64_t length, const UploadCheck& check,
                           std::optional<IncomingEnd>& incoming) {
  const std::string raw_name = decode_file_name_header(ex_.header("X-ZD-File-Name").value_or("Datei"));
  const std::string name = safe_filename(raw_name, *rt_->clock);
  const std::filesystem::path folder = receive_dir();
  // A desktop's verified upload: its hash follows the file's bytes, which may go on from a kept part.
  const std::int64_t offset = check.resume ? check.resume->offset : 0;
  if (check.sha256) length -= std::int64_t{DIGEST_BYTES};
  if (check.resume && offset + length != check.resume->size)
    throw std::runtime_error("Ungültige Angaben zur Fortsetzung.");
  std::unique_ptr<ResumablePart> part;
  if (check.resume) {
    const ResumeFields& r = *check.resume;
    // Known by the name without the time, which a second attempt of a name that cleans up to nothing gets too.
    part =
        ResumablePart::open(folder, {peer.device_id, r.transfer_id, stable_safe_filename(raw_name), r.size, r.modified},
                            offset, rt_->clock->wall());
    if (!part && offset > 0) return send_error(409, "Der schon empfangene Teil der Datei ist nicht mehr da.");
  }
  rt_->events->post(ev::IncomingStart{peer.name, name, offset + length});
  // Whatever ends the upload from here without a received file ends the receiver's display of it too.
  IncomingEnd& incoming_end = incoming.emplace(*rt_->events, peer.name, name);

  // Written under a temporary name; the final one is chosen when the body is complete.
  std::optional<IncomingFile> fresh;
  IncomingFile& file = part ? part->file() : fresh.emplace(folder);
  // The hash is taken from the file as written, on a thread of its own that follows the writer: the body may
  // still go by the zero-copy path, and kept bytes are checked as they are on disk.
  std::unique_ptr<FileHasher> hash;
  if (check.sha256) hash = std::make_unique<FileHasher>(part ? part->data_path() : file.temporary_path(), offset);
  BodyReader body(ex_);
  std::unique_ptr<char[]> piece(new char[CHUNK_SIZE]);
  std::int64_t received = offset;
  length += offset;
  // One piece: read, written part by part as it arrives, then counted and reported once.
  const auto piece_of = [&](std::size_t want, std::int64_t total) {
    const std::size_t n = body.read_each(piece.get(), want, [&](const char* data, std::size_t size) {
      try {
        file.write(data, size);
      } catch (const std::system_error&) {
        if (part) {
          hash.reset();  // its reading handle would keep the file (Windows)
          part->drop();  // a full disk keeps no hidden bytes
        }
        throw;
      }
      if (part) part->written(size);
    });
    if (n > 0) {
      received += static_cast<std::int64_t>(n);
      file.arrived(received);
      if (hash) hash->advance(received);
      rt_->events->post(ev::IncomingProgress{name, received, total});
    }
    return n;
  };

  // Any failure from here on leaves through IncomingFile's destructor, which removes the partial file.
  if (!chunked) {
#ifndef _WIN32
    // A larger body moves from the socket into the file inside the kernel, piece by piece as before; a small
    // one is not worth the pipe this takes.
    bool zero_copy = length - offset >= ZERO_COPY_THRESHOLD;
#endif
    while (received < length) {
      const auto want = static_cast<std::size_t>(std::min(CHUNK_SIZE, length - received));
#ifndef _WIN32
      if (zero_copy) {
        std::size_t got = 0;
        bool ended = false;
        while (got < want) {
          const std::optional<std::size_t> n = moved_into_file(ex_, file.descriptor(), want - got, part.get());
          if (!n) break;
          if (*n == 0) {
            ended = true;
            break;
          }
          got += *n;
        }
        if (got > 0) {
          received += static_cast<std::int64_t>(got);
          file.arrived(received);
          if (part) part->written(got);
          if (hash) hash->advance(received);
          rt_->events->post(ev::IncomingProgress{name, received, length});
        }
        if (ended) throw std::runtime_error(std::string(PREMATURE));
        if (got == want) continue;
        zero_copy = false;  // refused by the system: the rest goes the ordinary way
        if (got > 0) continue;
      }
#endif
      if (piece_of(want, length) == 0) throw std::runtime_error(std::string(PREMATURE));
    }
    if (hash) {
      Sha256Digest sent{};
      if (body.read_small(reinterpret_cast<char*>(sent.data()), sent.size()) != sent.size())
        throw std::runtime_error(std::string(PREMATURE));
      const bool matches = hash->finish(received) == std::optional<Sha256Digest>(sent);
      hash.reset();  // its reading handle goes before the file is renamed or removed
      if (!matches && offset > 0) {
        // The kept bytes are not the sender's (changed on disk here, or a source that changed within the
        // resolution of its modification time there): they go, and the sender starts over at once.
        part->drop();
        incoming_end.resent();
        return send_error(409, digest_mismatch_message(name));
      }
      if (!matches) {
        if (part) part->drop();
        throw std::runtime_error(digest_mismatch_message(name));
      }
    }
  } else {
    // Chunk data stays where it was read and is written from there, in one call per GATHER_SIZE or more,
    // however small the chunks; progress goes out every MiB or 50 ms, and once at the end with the whole count.
    std::vector<std::string_view> parts;
    std::size_t gathered = 0;
    std::int64_t reported = 0;
    double reported_at = rt_->clock->monotonic();
#ifndef _WIN32
    // A large chunk's data that is not read yet moves from the socket into the file inside the kernel, gathered
    // in the exchange's pipe over several chunks; the framing after it is read alone, so that the next chunk's
    // data stays in the socket for the same move.
    bool zero_copy = true;
    bool piped = false;  // bytes wait in the exchange: they go into the file before anything written from here
    std::int64_t flushed = 0;
    const auto flush_piped = [&] {
      if (!piped) return;
      piped = false;
      into_file([&] { ex_.flush_into_file(file.descriptor()); }, part.get());
    };
#endif
    const auto write_gathered = [&] {
#ifndef _WIN32
      flush_piped();
#endif
      if (gathered > 0) file.write_parts(parts);
      parts.clear();
      gathered = 0;
      body.release();
      file.arrived(received);
    };
    body.on_full(write_gathered);
    // A small chunk is moved up against the one before it (over the framing between them, which is read
    // already): many tiny chunks cost a few copied bytes instead of one part each in the write.
    const auto gather = [&](std::string_view data) {
      if (!parts.empty()) {
        std::string_view& last = parts.back();
        char* end = const_cast<char*>(last.data() + last.size());
        if (end == data.data() || data.size() < SMALL_CHUNK) {
          if (end != data.data()) std::memmove(end, data.data(), data.size());
          last = std::string_view(last.data(), last.size() + data.size());
          gathered += data.size();
          return;
        }
      }
      parts.push_back(data);
      gathered += data.size();
    };
    const auto report = [&](bool last) {
      const double now = rt_->clock->monotonic();
      if (received == reported) return;
      if (!last && received - reported < CHUNK_SIZE && now - reported_at < PROGRESS_INTERVAL) return;
      reported = received;
      reported_at = now;
      rt_->events->post(ev::IncomingProgress{name, received, -1});
    };
    for (;;) {
      const std::string line = body.readline(SIZE_LINE_LIMIT);
      if (line.empty()) throw std::runtime_error(std::string(CHUNKED_PREMATURE));
      const std::int64_t size = parse_chunk_size(line);
      if (size == 0) {
        write_gathered();
        report(true);
        for (;;) {
          const std::string trailer = body.readline(TRAILER_LINE_LIMIT);
          if (trailer.empty() || trailer == "\r\n" || trailer == "\n") break;
        }
        break;
      }
      if (received + size > MAX_FILE_BYTES) throw std::runtime_error(std::string(TOO_LARGE));
      std::int64_t left = size;
#ifndef _WIN32
      bool moved = false;  // data of this chunk went by the zero-copy move
#endif
      while (left > 0) {
        // Cut where the next MiB is complete, so that its progress event shows the whole MiB.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, reported + CHUNK_SIZE - received));
#ifndef _WIN32
        if (zero_copy && body.buffered() == 0 && (moved || left >= ZERO_COPY_CHUNK)) {
          if (gathered > 0) write_gathered();
          const std::optional<std::size_t> n =
              into_file([&] { return ex_.gather_into_file(file.descriptor(), want); }, part.get());
          if (n) {
            if (*n == 0) throw std::runtime_error(std::string(CHUNKED_PREMATURE));
            piped = true;
            moved = true;
            received += static_cast<std::int64_t>(*n);
            left -= static_cast<std::int64_t>(*n);
            // Into the file every MiB, so that its writing out starts as early as for a declared body.
            if (received - flushed >= CHUNK_SIZE) {
              flush_piped();
              flushed = received;
              file.arrived(received);
            }
            report(false);
            continue;
          }
          zero_copy = false;  // refused by the system: the rest goes the ordinary way
        }
#endif
        const std::string_view data = body.take_in_place(want);
        if (data.empty()) throw std::runtime_error(std::string(CHUNKED_PREMATURE));
        gather(data);
        received += static_cast<std::int64_t>(data.size());
        if (gathered >= GATHER_SIZE) write_gathered();
        report(false);
        left -= static_cast<std::int64_t>(data.size());
      }
#ifndef _WIN32
      // Most senders frame their chunks alike: after a large chunk only the CRLF and a size line as long as this
      // one are read, so that the next chunk's data is still in the connection for the zero-copy move.
      const std::size_t framing = 2 + line.size();
      if (zero_copy && size >= ZERO_COPY_CHUNK && body.buffered() < framing)
        body.read_at_most(framing - body.buffered());
#endif
      char boundary[2];
      if (body.read_small(boundary, 2) != 2 || boundary[0] != '\r' || boundary[1] != '\n')
        throw std::runtime_error("Ungültige Chunk-Begrenzung.");
    }
  }
  const std::filesystem::path destination = part ? part->publish(name) : file.publish(name);

  ReceivedItem item;
  try {
    item = rt_->config->add_received_file(destination, received, peer.name, check.sha256);
  } catch (const std::system_error& failure) {
    // The sender hears of a failure and will send again: the file must not stay as well. The settings' disk
    // need not be the receive folder's.
    file.withdraw();
    throw std::runtime_error(system_error_text(failure.code()));
  } catch (...) {
    file.withdraw();
    throw;
  }
  const std::string final_name = path_to_utf8(destination.filename());
  rt_->events->post(ev::ReceivedFile{item});
  incoming_end.received();
  rt_->events->post(ev::Log{"Empfangen von " + peer.name + ": " + final_name + " (" + human_size(received) +
                            ") \u2192 " + path_to_utf8(folder) + (check.sha256 ? " \u00b7 SHA-256 geprüft" : "")});
  json answer = {{"ok", true}, {"name", final_name}, {"destination", path_to_utf8(destination)}};
  // Tells a desktop sender that the hash was checked, so that its next small files need not ask first.
  if (check.sha256) {
    answer["verified"] = true;
    answer["instance"] = rt_->instance_id();
  }
  send_json(200, answer);
}

// ---------------------------------------------------------------------------------------------------------
// Sending

namespace {

// The failure text of an answer that is not a success, or nothing for a success.
json parse_answer(const HttpAnswer& answer) {
  if (answer.body.empty()) return json::object();
  return parse_device_answer(answer.body);
}

// The receiver's "ask first", when it came while the body was still going out.
struct AskedFirst {
  HttpAnswer answer;
};

// One POST /upload of send_file; `version` set for a verified upload, which with `resumable` starts at byte
// `from` and may leave a part for the next attempt; `receiver` set for an unasked one, the instance it is meant
// for.
HttpAnswer upload_attempt(const std::string& ip, int port, const std::filesystem::path& file_path,
                          const std::string& name, std::int64_t size, const HeaderList& auth,
                          const SourceVersion* version, bool resumable, std::int64_t from, const std::string* receiver,
                          const PeerClient::Progress& progress);

}  // namespace

std::string PeerClient::send_file(const SeenDevice& device, const std::string& path, const Progress& progress) {
  const std::optional<Peer> peer = config_.peer(device.device_id);
  if (!peer) throw std::runtime_error("Gerät ist nicht gekoppelt.");

  const std::filesystem::path file_path = path_from_utf8(path);
  const std::string name = path_to_utf8(file_path.filename());
  std::error_code ec;
  const auto size_or_error = std::filesystem::file_size(file_path, ec);
  if (ec) throw std::runtime_error(system_error_text(ec) + ": " + path);
  const auto size = static_cast<std::int64_t>(size_or_error);
  if (size > MAX_FILE_BYTES) throw std::runtime_error(name + " ist größer als 20 GiB.");

  const Endpoint endpoint = stored_endpoint(*peer, device);
  const std::string& ip = endpoint.ip;
  const int port = endpoint.port;
  const std::string own_id = config_.identity().device_id;
  const HeaderList auth = {
      {"X-ZD-Device-ID", own_id},
      {"X-ZD-Token", peer->token},
      {"X-ZD-Port", std::to_string(announced_port(options_))},
  };
  // Another desktop may take the file verified and go on from what it kept of an earlier attempt; it says so
  // when asked. Phones are never asked.
  std::optional<std::int64_t> have;
  SourceVersion version;
  // A small file is never kept in part, so a desktop that has just confirmed a verified upload need not be asked
  // for one: a run of small files costs one request each instead of two. Only the same instance of it, though,
  // which the unasked upload names: any other program there now refuses it unread and is asked.
  std::optional<std::string> unasked;
  if (peer->role == ROLE) {
    version = source_version(file_path, size);
    if (size < MIN_RESUMABLE_BYTES) unasked = checking_instance(device.device_id, ip, port);
    have =
        unasked ? std::optional<std::int64_t>(0) : ask_upload_offer(ip, checked_port(port), auth, name, size, version);
  }
  // A small file is sent whole again faster than a part of it is kept and taken up: it goes verified, without
  // the part (the receiver keeps none for an upload without X-ZD-Resume).
  const bool resumable = have && size >= MIN_RESUMABLE_BYTES;
  for (;;) {
    const std::int64_t from = resumable ? *have : 0;
    HttpAnswer answer;
    try {
      answer = upload_attempt(ip, port, file_path, name, size, auth, have ? &version : nullptr, resumable, from,
                              unasked ? &*unasked : nullptr, progress);
    } catch (const AskedFirst& asked) {
      answer = asked.answer;
    } catch (...) {
      if (!unasked) throw;
      // Whatever cut an unasked upload short, this file and the next ask first: a receiver that refused it may
      // have closed before its refusal could be read (Windows drops what arrived once a reset follows).
      note_checked(device.device_id, ip, port, false, {});
      unasked.reset();
      have = ask_upload_offer(ip, checked_port(port), auth, name, size, version);
      continue;
    }
    // The kept part went meanwhile, or its bytes proved wrong: once more from the start, the whole file.
    if (answer.status == 409 && from > 0) {
      have = 0;
      continue;
    }
    if (answer.status == ASK_FIRST_STATUS && unasked) {
      note_checked(device.device_id, ip, port, false, {});
      unasked.reset();
      have = ask_upload_offer(ip, checked_port(port), auth, name, size, version);
      continue;
    }
    const json data = parse_answer(answer);
    if (auto failure = answer_failure(answer.status, data)) throw std::runtime_error(*failure);
    if (have) {
      const json* verified = find_key(data, "verified");
      const bool checked = verified != nullptr && *verified == true;
      const json* instance = find_key(data, "instance");
      note_checked(device.device_id, ip, port, checked,
                   instance != nullptr && instance->is_string() ? instance->get<std::string>() : std::string());
      // Sent unasked to a program that no longer checks: it kept the hash as part of the file.
      if (unasked && !checked) throw std::runtime_error(unchecked_upload_message(name));
    }
    if (data.contains("name")) {
      const json& stored = data["name"];
      std::string text = stored.is_string() ? stored.get<std::string>() : (stored.is_null() ? "" : stored.dump());
      if (!text.empty()) return text;
    }
    return name;
  }
}

namespace {

HttpAnswer upload_attempt(const std::string& ip, int port, const std::filesystem::path& file_path,
                          const std::string& name, std::int64_t size, const HeaderList& auth,
                          const SourceVersion* version, bool resumable, std::int64_t from, const std::string* receiver,
                          const PeerClient::Progress& progress) {
  HeaderList headers = {
      {"Content-Type", guess_mime_type(name)},
      {"Content-Length", std::to_string(size - from + (version ? std::int64_t{DIGEST_BYTES} : 0))},
  };
  headers.insert(headers.end(), auth.begin(), auth.end());
  headers.emplace_back("X-ZD-File-Name", encode_file_name_header(name));
  if (version) {
    headers.emplace_back(SHA256_HEADER, SHA256_APPENDED);
    if (resumable)
      headers.emplace_back(RESUME_HEADER, resume_header_value({version->transfer_id, from, size, version->modified}));
  }
  if (receiver) headers.emplace_back(RECEIVER_HEADER, *receiver);
  headers.emplace_back("Connection", "close");

  // Opened before connecting, so that an unreadable file never leaves a half-sent request behind.
  SourceFile file(file_path);
  std::unique_ptr<char[]> piece;
  // The hash covers the whole file, the bytes that the receiver kept included; a thread of its own reads it
  // while the bytes go out, so that the file comes from the disk once and the zero-copy path stays.
  std::unique_ptr<FileHasher> hash;
  if (version) hash = std::make_unique<FileHasher>(file_path, size);
#ifndef _WIN32
  if (from > 0) file.seek(from);
#else
  if (from > 0) {
    piece.reset(new char[CHUNK_SIZE]);
    for (std::int64_t skipped = 0; skipped < from;) {
      const std::size_t n = file.read_full(piece.get(), static_cast<std::size_t>(std::min(CHUNK_SIZE, from - skipped)));
      if (n == 0) throw std::runtime_error(name + " ist beim Lesen kürzer geworden.");
      skipped += static_cast<std::int64_t>(n);
    }
  }
#endif
  ClientConnection connection(ip, checked_port(port), UPLOAD_TIMEOUT);
  connection.send_head("POST", "/upload", headers);

  // A receiver that refuses the file (full disk, too large) answers and closes while we still send; its answer
  // says more than the broken connection.
  const auto sending = [&](auto&& send) {
    try {
      return send();
    } catch (const std::exception&) {
      std::optional<HttpAnswer> answer;
      try {
        answer = connection.read_answer();
      } catch (const std::exception&) {
      }
      if (answer && answer->status == ASK_FIRST_STATUS && receiver) throw AskedFirst{*answer};
      if (answer && answer->status != 0) {
        json data;
        try {
          data = parse_answer(*answer);
        } catch (const std::exception&) {
        }
        if (auto failure = answer_failure(answer->status, data)) throw std::runtime_error(*failure);
      }
      throw;
    }
  };

  std::int64_t sent = from;
#ifndef _WIN32
  // Pieces go from the file to the socket inside the kernel where the system allows it.
  bool zero_copy = true;
#endif
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min(CHUNK_SIZE, size - sent));
    std::size_t n = 0;
#ifndef _WIN32
    if (zero_copy) {
      const std::optional<std::size_t> done =
          sending([&] { return connection.send_file_part(file.descriptor(), sent, want); });
      if (done) {
        n = *done;
      } else {
        zero_copy = false;
        file.seek(sent);
      }
    }
    if (!zero_copy)
#endif
    {
      if (!piece) piece.reset(new char[CHUNK_SIZE]);
      n = file.read_full(piece.get(), want);
      if (n > 0) sending([&] { connection.send_body(std::string_view(piece.get(), n)); });
    }
    // The length is announced already; sending fewer bytes would leave the receiver waiting.
    if (n == 0) throw std::runtime_error(name + " ist beim Lesen kürzer geworden.");
    sent += static_cast<std::int64_t>(n);
    if (progress) progress(sent, size);
  }
  if (hash) {
    const std::optional<Sha256Digest> hashed = hash->finish(size);
    if (!hashed) throw std::runtime_error(name + " ist beim Lesen kürzer geworden.");
    const Sha256Digest digest = *hashed;
    sending(
        [&] { connection.send_body(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())); });
  }
  return connection.read_answer();
}

}  // namespace

}  // namespace zd
