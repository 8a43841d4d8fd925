// PeerClient::send_file: one file to a paired device by POST /upload, verified and resumable with a desktop.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/json_text.h"
#include "common/sha256.h"
#include "common/system_text.h"
#include "service/http_client.h"
#include "service/link_watch.h"
#include "service/peer_client.h"
#include "service/runtime.h"
#include "service/transfer_check.h"
#include "service/transfer_job.h"
#include "service/upload.h"
#include "storage/files.h"

namespace zd {
namespace {

std::string system_message(int code) { return system_error_text(std::error_code(code, std::system_category())); }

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
#ifdef _WIN32
  using SystemCode = unsigned long;  // GetLastError()
#else
  using SystemCode = int;  // errno
#endif
  [[noreturn]] static void fail_with(SystemCode code, const std::filesystem::path& path) {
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

// The failure text of an answer that is not a success, or nothing for a success.
json parse_answer(const HttpAnswer& answer) {
  if (answer.body.empty()) return json::object();
  return parse_device_answer(answer.body);
}

// The receiver's "ask first", when it came while the body was still going out.
struct AskedFirst {
  HttpAnswer answer;
};

// What every attempt of one send_file sends the same way.
struct UploadSource {
  std::string ip;
  int port = 0;
  std::filesystem::path path;
  std::string name;
  std::int64_t size = 0;
  HeaderList auth;
  std::optional<TlsPeer> tls;  // set for a desktop whose key is pinned
};

// How one attempt goes: `version` set for a verified upload, which with `resumable` starts at byte `from` and may
// leave a part for the next attempt; `receiver` set for an unasked one, the instance it is meant for.
struct UploadAttempt {
  const SourceVersion* version = nullptr;
  bool resumable = false;
  std::int64_t from = 0;
  const std::string* receiver = nullptr;
};

HeaderList upload_headers(const UploadSource& source, const UploadAttempt& attempt) {
  HeaderList headers = {
      {"Content-Type", guess_mime_type(source.name)},
      {"Content-Length",
       std::to_string(source.size - attempt.from + (attempt.version ? std::int64_t{DIGEST_BYTES} : 0))},
  };
  headers.insert(headers.end(), source.auth.begin(), source.auth.end());
  headers.emplace_back("X-ZD-File-Name", encode_file_name_header(source.name));
  if (const SourceVersion* version = attempt.version) {
    headers.emplace_back(SHA256_HEADER, SHA256_APPENDED);
    if (attempt.resumable)
      headers.emplace_back(RESUME_HEADER,
                           resume_header_value({version->transfer_id, attempt.from, source.size, version->modified}));
  }
  if (attempt.receiver) headers.emplace_back(RECEIVER_HEADER, *attempt.receiver);
  headers.emplace_back("Connection", "close");
  return headers;
}

// Where the body of an attempt begins in the file: the bytes that the receiver kept are skipped.
void skip_to(SourceFile& file, std::int64_t from, const std::string& name) {
  if (from == 0) return;
#ifndef _WIN32
  (void)name;
  file.seek(from);
#else
  std::unique_ptr<char[]> piece(new char[CHUNK_SIZE]);
  for (std::int64_t skipped = 0; skipped < from;) {
    const std::size_t n = file.read_full(piece.get(), static_cast<std::size_t>(std::min(CHUNK_SIZE, from - skipped)));
    if (n == 0) throw std::runtime_error(name + " ist beim Lesen kürzer geworden.");
    skipped += static_cast<std::int64_t>(n);
  }
#endif
}

// A receiver that refuses the file (full disk, too large) answers and closes while we still send; its answer says
// more than the broken connection.
template <class Send>
auto sending(ClientConnection& connection, bool unasked, Send&& send) {
  try {
    return send();
  } catch (const std::exception&) {
    std::optional<HttpAnswer> answer;
    try {
      answer = connection.read_answer();
    } catch (const std::exception&) {
    }
    if (answer && answer->status == ASK_FIRST_STATUS && unasked) throw AskedFirst{*answer};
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
}

// The file's bytes from `from` to its end.
void send_file_bytes(ClientConnection& connection, SourceFile& file, const UploadSource& source,
                     const UploadAttempt& attempt, const PeerClient::Progress& progress) {
  const bool unasked = attempt.receiver != nullptr;
  std::unique_ptr<char[]> piece;
  std::int64_t sent = attempt.from;
#ifndef _WIN32
  // Pieces go from the file to the socket inside the kernel where the system allows it.
  bool zero_copy = true;
#endif
  while (sent < source.size) {
    const auto want = static_cast<std::size_t>(std::min(CHUNK_SIZE, source.size - sent));
    std::size_t n = 0;
#ifndef _WIN32
    if (zero_copy) {
      const std::optional<std::size_t> done =
          sending(connection, unasked, [&] { return connection.send_file_part(file.descriptor(), sent, want); });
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
      if (n > 0) sending(connection, unasked, [&] { connection.send_body(std::string_view(piece.get(), n)); });
    }
    // The length is announced already; sending fewer bytes would leave the receiver waiting.
    if (n == 0) throw std::runtime_error(source.name + " ist beim Lesen kürzer geworden.");
    sent += static_cast<std::int64_t>(n);
    if (progress) progress(sent, source.size);
  }
}

// One POST /upload of send_file.
HttpAnswer upload_attempt(const UploadSource& source, const UploadAttempt& attempt,
                          const PeerClient::Progress& progress, CancelSignal* cancel) {
  const HeaderList headers = upload_headers(source, attempt);
  // Opened before connecting, so that an unreadable file never leaves a half-sent request behind.
  SourceFile file(source.path);
  // The hash covers the whole file, the bytes that the receiver kept included; a thread of its own reads it
  // while the bytes go out, so that the file comes from the disk once and the zero-copy path stays.
  std::unique_ptr<FileHasher> hash;
  if (attempt.version) hash = std::make_unique<FileHasher>(source.path, source.size);
  skip_to(file, attempt.from, source.name);
  ClientConnection connection(source.ip, checked_port(source.port), UPLOAD_TIMEOUT,
                              source.tls ? &*source.tls : nullptr);
  connection.send_head("POST", "/upload", headers);
  // From here a cancel cuts the connection; one that came before cuts it at once.
  const ArmedCancel armed(cancel, [&connection] { connection.abort(); });
  send_file_bytes(connection, file, source, attempt, progress);
  if (hash) {
    const std::optional<Sha256Digest> hashed = hash->finish(source.size);
    if (!hashed) throw std::runtime_error(source.name + " ist beim Lesen kürzer geworden.");
    const Sha256Digest digest = *hashed;
    sending(connection, attempt.receiver != nullptr, [&] {
      connection.send_body(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    });
  }
  return connection.read_answer();
}

// A desktop keeps what arrived and takes it up again; anything else gets the file anew from its start.
std::string link_lost_message(const Peer& peer) {
  std::string text = "Verbindung zu " + peer.name + " unterbrochen.";
  if (peer.role == ROLE) text += " Die Übertragung wird beim nächsten Senden fortgesetzt.";
  return text;
}

// The name under which the receiver stored the file, else the file's own.
std::string stored_name(const json& data, const std::string& name) {
  if (data.contains("name")) {
    const json& stored = data["name"];
    std::string text = stored.is_string() ? stored.get<std::string>() : (stored.is_null() ? "" : stored.dump());
    if (!text.empty()) return text;
  }
  return name;
}

// The file at `path` as it goes to `peer`, found as `device`.
UploadSource upload_source(const Peer& peer, const SeenDevice& device, const std::string& path,
                           const std::string& own_id, int own_port) {
  UploadSource source;
  source.path = path_from_utf8(path);
  source.name = path_to_utf8(source.path.filename());
  std::error_code ec;
  const auto size_or_error = std::filesystem::file_size(source.path, ec);
  if (ec) throw std::runtime_error(system_error_text(ec) + ": " + path);
  source.size = static_cast<std::int64_t>(size_or_error);
  if (source.size > MAX_FILE_BYTES) throw std::runtime_error(source.name + " ist größer als 20 GiB.");
  const Endpoint endpoint = stored_endpoint(peer, device);
  source.ip = endpoint.ip;
  source.port = endpoint.port;
  source.auth = {
      {"X-ZD-Device-ID", own_id},
      {"X-ZD-Token", peer.token},
      {"X-ZD-Port", std::to_string(own_port)},
  };
  return source;
}

}  // namespace

std::string PeerClient::send_file(const SeenDevice& device, const std::string& path, const Progress& progress) {
  return send_file(device, path, progress, nullptr);
}

std::string PeerClient::send_file(const SeenDevice& device, const std::string& path, const Progress& progress,
                                  CancelSignal* cancel) {
  const std::optional<Peer> peer = config_.peer(device.device_id);
  if (!peer) throw std::runtime_error("Gerät ist nicht gekoppelt.");
  UploadSource source = upload_source(*peer, device, path, config_.identity().device_id, announced_port(options_));
  source.tls = trust_.tls_peer(peer->device_id, peer->name);
  const std::string& ip = source.ip;
  const int port = source.port;
  const auto ask_offer = [&](const SourceVersion& version) {
    return ask_upload_offer(ip, checked_port(port), source.auth, source.name, source.size, version,
                            source.tls ? &*source.tls : nullptr);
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
    version = source_version(source.path, source.size);
    if (source.size < MIN_RESUMABLE_BYTES) unasked = checking_instance(device.device_id, ip, port);
    have = unasked ? std::optional<std::int64_t>(0) : ask_offer(version);
  }
  // A small file is sent whole again faster than a part of it is kept and taken up: it goes verified, without
  // the part (the receiver keeps none for an upload without X-ZD-Resume).
  const bool resumable = have && source.size >= MIN_RESUMABLE_BYTES;
  for (;;) {
    // A cut attempt is not tried again, asked or not.
    if (cancel && cancel->fired()) throw std::runtime_error(CANCELLED_TEXT);
    const UploadAttempt attempt{have ? &version : nullptr, resumable, resumable ? *have : 0,
                                unasked ? &*unasked : nullptr};
    HttpAnswer answer;
    try {
      answer = upload_attempt(source, attempt, progress, cancel);
    } catch (const AskedFirst& asked) {
      answer = asked.answer;
    } catch (const ConnectionLost& lost) {
      // A receiver that went silent is gone; asking it first would only wait once more.
      if (!unasked || lost.silent()) throw std::runtime_error(link_lost_message(*peer));
      answer.status = ASK_FIRST_STATUS;
    } catch (...) {
      if (!unasked || (cancel && cancel->fired())) throw;
      // Whatever cut an unasked upload short, this file and the next ask first: a receiver that refused it may
      // have closed before its refusal could be read (Windows drops what arrived once a reset follows).
      answer.status = ASK_FIRST_STATUS;
    }
    // The kept part went meanwhile, or its bytes proved wrong: once more from the start, the whole file.
    if (answer.status == 409 && attempt.from > 0) {
      have = 0;
      continue;
    }
    if (answer.status == ASK_FIRST_STATUS && unasked) {
      note_checked(device.device_id, ip, port, false, {});
      unasked.reset();
      have = ask_offer(version);
      continue;
    }
    const json data = parse_answer(answer);
    note_pairing_answer(device.device_id, peer->token, answer.status, data);
    if (auto failure = answer_failure(answer.status, data)) throw std::runtime_error(*failure);
    if (have) {
      const json* verified = find_key(data, "verified");
      const bool checked = verified != nullptr && *verified == true;
      const json* instance = find_key(data, "instance");
      note_checked(device.device_id, ip, port, checked,
                   instance != nullptr && instance->is_string() ? instance->get<std::string>() : std::string());
      // Sent unasked to a program that no longer checks: it kept the hash as part of the file.
      if (unasked && !checked) throw std::runtime_error(unchecked_upload_message(source.name));
    }
    return stored_name(data, source.name);
  }
}

}  // namespace zd
