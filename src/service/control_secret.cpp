/*
 * Keeps one shared secret in a file and signs messages with it. Loading first reads the file. Only
 * when it does not exist is a new secret written and the file read again, so the text returned
 * comes from disk in both cases and must pass the same format check. Signing and checking use the
 * secret as passed in and touch no file.
 */
#include "service/control_secret.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "storage/files.h"
#include "storage/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SECRET_BYTES = 32;

std::string to_hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a terminating NUL: 32 bytes need 65 characters here, of which 64
  // are returned.
  std::vector<char> text(size * 2 + 1);
  sodium_bin2hex(text.data(), text.size(), data, size);
  return std::string(text.data(), size * 2);
}

std::runtime_error unusable(const fs::path& file, const std::string& why) {
  return std::runtime_error("Die Schlüsseldatei " + path_to_utf8(file) + " ist nicht verwendbar: " + why);
}

// Exactly 64 lowercase hex digits pass; a trailing newline or an uppercase digit is enough to
// fail.
bool is_secret_text(const std::string& text) {
  if (text.size() != SECRET_BYTES * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file's content, or nothing when it does not exist.
std::optional<std::string> read_secret(const fs::path& file) {
#ifdef _WIN32
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw unusable(file, "nicht lesbar.");
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
#else
  // O_NOFOLLOW makes a symbolic link fail instead of being followed, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw unusable(file, std::strerror(errno));
  }
  struct stat info {};
  std::string content;
  const bool stat_ok = ::fstat(fd, &info) == 0;
  // The checks look at the open descriptor, so they apply to the very file that is read. They are
  // repeated after the close, where throwing can no longer leak the descriptor.
  if (stat_ok && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    char buffer[128];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 1024) content.append(buffer, n);
  }
  ::close(fd);
  if (!stat_ok || !S_ISREG(info.st_mode)) throw unusable(file, "keine Datei.");
  if (info.st_uid != ::geteuid()) throw unusable(file, "gehört einem anderen Benutzer.");
  // Any group or other bit counts: 0640 & 077 leaves 040 and is refused.
  if ((info.st_mode & 077) != 0) throw unusable(file, "auch für andere Benutzer lesbar (erwartet: 0600).");
  return content;
#endif
}

// Writes a new secret under a temporary name, then gives it the real name unless another process was quicker.
void create_secret(const fs::path& folder, const fs::path& file) {
  unsigned char bytes[SECRET_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  const std::string text = to_hex(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  // Same folder, because a hard link cannot cross file systems; the random part keeps racing
  // processes off each other's temporary file.
  const fs::path temporary = folder / (std::string(CONTROL_SECRET_FILE) + "." + random_hex_token() + ".tmp");
#ifdef _WIN32
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw unusable(file, "nicht schreibbar.");
  }
  // Without MOVEFILE_REPLACE_EXISTING: a secret that another process made meanwhile stays.
  const bool moved = MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  std::error_code ignored;
  // A failed move is not reported here; the caller's second read finds the other process's file or
  // throws.
  if (!moved) fs::remove(temporary, ignored);
#else
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw unusable(file, std::strerror(errno));
  // A short write counts as failure, and fsync comes before the link so that the real name is
  // given only to flushed content.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    throw unusable(file, "nicht schreibbar.");
  }
  // link() never replaces: when two processes race, both then read the one that got the name.
  const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
  // Saved at once, since unlink may overwrite errno.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!linked && link_error != EEXIST) throw unusable(file, std::strerror(link_error));
#endif
}

}  // namespace

std::string random_hex_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return to_hex(bytes, sizeof bytes);
}

std::string load_or_create_control_secret(const fs::path& folder) {
  ensure_sodium();
  const fs::path file = folder / CONTROL_SECRET_FILE;
  std::optional<std::string> text = read_secret(file);
  if (!text) {
    create_private_folders(folder);
    create_secret(folder, file);
    // Read back instead of reusing the generated text: the loser of a race must return the
    // winner's secret.
    text = read_secret(file);
    if (!text) throw unusable(file, "fehlt.");
  }
  // A file with malformed content is reported, not replaced.
  if (!is_secret_text(*text)) throw unusable(file, "unerwarteter Inhalt.");
  return *text;
}

std::string control_signature(std::string_view secret, std::string_view message) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  // The key is the hex text itself, not the 32 bytes it encodes; both sides must use the same
  // form.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return to_hex(mac, sizeof mac);
}

bool control_signature_matches(std::string_view secret, std::string_view message, std::string_view signature) {
  const std::string expected = control_signature(secret, message);
  // sodium_memcmp reads expected.size() bytes from both sides, so a shorter signature must be
  // turned away first.
  if (signature.size() != expected.size()) return false;
  return sodium_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

}  // namespace zd
