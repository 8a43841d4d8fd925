#include "service/control_secret.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/hex.h"
#include "common/system_text.h"
#include "common/sha256.h"
#include "storage/files.h"
#include "storage/random.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SECRET_BYTES = 32;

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
  // A file that another process is just moving into place cannot be opened for a moment (the command line and
  // the instance may make the secret at once): tried again for up to a second before it counts as unreadable.
  for (int attempt = 0;; ++attempt) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!fs::exists(status)) return std::nullopt;
    if (!fs::is_regular_file(status)) throw unusable(file, "keine Datei.");
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      return content.str();
    }
    if (attempt == 100) throw unusable(file, "nicht lesbar.");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw unusable(file, system_error_text(std::error_code(errno, std::generic_category())));
  }
  struct stat info {};
  std::string content;
  const bool stat_ok = ::fstat(fd, &info) == 0;
  if (stat_ok && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    char buffer[128];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 1024)
      content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!stat_ok || !S_ISREG(info.st_mode)) throw unusable(file, "keine Datei.");
  if (info.st_uid != ::geteuid()) throw unusable(file, "gehört einem anderen Benutzer.");
  if ((info.st_mode & 077) != 0) throw unusable(file, "auch für andere Benutzer lesbar (erwartet: 0600).");
  return content;
#endif
}

// Writes `text` into a new file of `folder` that only this user may read, under a temporary name; returns it.
fs::path write_temporary(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::path temporary = folder / (name + "." + random_hex_id() + ".tmp");
#ifdef _WIN32
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (out.flush()) return temporary;
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  throw std::runtime_error("nicht schreibbar.");
#else
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(system_error_text(std::error_code(errno, std::generic_category())));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("nicht schreibbar.");
  }
  return temporary;
#endif
}

// Writes a new secret under a temporary name, then gives it the real name unless another process was quicker.
void create_secret(const fs::path& folder, const fs::path& file, const char* name) {
  unsigned char bytes[SECRET_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  const std::string text = hex_text(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  fs::path temporary;
  try {
    temporary = write_temporary(folder, name, text);
  } catch (const std::runtime_error& error) {
    throw unusable(file, error.what());
  }
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING: a secret that another process made meanwhile stays.
  const bool moved = MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  std::error_code ignored;
  if (!moved) fs::remove(temporary, ignored);
#else
  // link() never replaces: when two processes race, both then read the one that got the name.
  const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!linked && link_error != EEXIST)
    throw unusable(file, system_error_text(std::error_code(link_error, std::generic_category())));
#endif
}

}  // namespace

std::string load_or_create_control_secret(const fs::path& folder) {
  return load_or_create_secret_file(folder, CONTROL_SECRET_FILE);
}

std::string load_or_create_secret_file(const fs::path& folder, const char* name) {
  ensure_sodium();
  const fs::path file = folder / name;
  std::optional<std::string> text = read_secret(file);
  if (!text) {
    create_private_folders(folder);
    create_secret(folder, file, name);
    text = read_secret(file);
    if (!text) throw unusable(file, "fehlt.");
  }
  if (!is_secret_text(*text)) throw unusable(file, "unerwarteter Inhalt.");
  return *text;
}

std::string control_signature(std::string_view secret, std::string_view message) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return hex_text(mac, sizeof mac);
}

bool control_signature_matches(std::string_view secret, std::string_view message, std::string_view signature) {
  const std::string expected = control_signature(secret, message);
  // sodium_memcmp reads expected.size() bytes from both sides, so a shorter signature must be
  // turned away first.
  if (signature.size() != expected.size()) return false;
  return sodium_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

std::string local_request_text(std::string_view method, std::string_view path, std::int64_t time_ms,
                               std::string_view nonce, std::string_view body) {
  Sha256 hash;
  hash.update(body.data(), body.size());
  const std::string time = std::to_string(time_ms);
  std::string text = "local\n";
  for (std::string_view part : {method, path, std::string_view(time), nonce}) {
    text += part;
    text += '\n';
  }
  return text + Sha256::hex(hash.finish());
}

std::string local_signature_value(std::string_view secret, std::string_view method, std::string_view path,
                                  std::string_view body, double now) {
  const auto time_ms = static_cast<std::int64_t>(now * 1000.0);
  const std::string nonce = random_hex_id();
  return std::to_string(time_ms) + " " + nonce + " " +
         control_signature(secret, local_request_text(method, path, time_ms, nonce, body));
}

UsedNonces::UsedNonces(fs::path file, double window) : file_(std::move(file)), window_(window) {}

bool UsedNonces::first_use(const std::string& nonce, double time, double now) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    load();
    loaded_ = true;
  }
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now - window_; });
  if (!seen_.emplace(nonce, time).second) return false;
  // Kept as used even when it cannot be written: this run still refuses it a second time.
  save();
  return true;
}

void UsedNonces::load() {
  // A file that cannot be read whole is one that no run of this program wrote; it is replaced at the next save
  // (or, when that cannot be done, every request says why).
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file_, error))) return;
  try {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    const nlohmann::json entries = nlohmann::json::parse(in, nullptr, false);
    if (!entries.is_object()) return;
    for (const auto& [nonce, time] : entries.items())
      if (time.is_number()) seen_[nonce] = time.get<double>();
  } catch (const std::exception&) {
    // A read error of the stream: as a file that cannot be read whole.
  }
}

void UsedNonces::save() const {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [nonce, time] : seen_) entries[nonce] = time;
  std::string cause;
  try {
    const fs::path temporary = write_temporary(file_.parent_path(), file_.filename().string(), entries.dump());
#ifdef _WIN32
    if (MoveFileExW(temporary.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return;
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
#else
    if (::rename(temporary.c_str(), file_.c_str()) == 0) return;
    const std::error_code error(errno, std::generic_category());
#endif
    cause = system_error_text(error);
    std::error_code ignored;
    fs::remove(temporary, ignored);
  } catch (const std::exception& failure) {
    cause = failure_text(failure);
  }
  // Not written down, a restart would take the request again: it is refused, with the cause.
  throw std::runtime_error("Die Anfrage kann nicht vermerkt werden (" + std::string(CONTROL_NONCE_FILE) +
                           "): " + cause);
}

}  // namespace zd
