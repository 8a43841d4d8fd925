#pragma once
// The per-user secret that lets this user's command line steer the running instance: 32 random bytes as hex in
// a file that only the user may read, and the signatures made with it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zd {

inline constexpr const char* CONTROL_SECRET_FILE = "control.secret";
// The nonces of the signed requests taken in the last minutes, beside the secret.
inline constexpr const char* CONTROL_NONCE_FILE = "control.nonces";

// The secret in `folder` (the settings folder), made when missing. Two processes that make it at once end up
// with the same one. Throws std::runtime_error with a German message when the file cannot be made or read, or
// (Linux) belongs to someone else, can be read by others, or is not a plain file.
std::string load_or_create_control_secret(const std::filesystem::path& folder);
// The same rules for any file of 32 random bytes as hex in `folder` (the device's private key, too).
std::string load_or_create_secret_file(const std::filesystem::path& folder, const char* name);

// HMAC-SHA256 of `message` under the secret, as lowercase hex.
std::string control_signature(std::string_view secret, std::string_view message);
// Whether `signature` is control_signature(secret, message); compares in constant time.
bool control_signature_matches(std::string_view secret, std::string_view message, std::string_view signature);

// The loopback requests of the program itself (/local/quit, /local/enqueue) carry their signature in this
// header: "{time} {nonce} {signature}", the time in milliseconds since 1970, the nonce 16 to 128 characters
// of [0-9a-f], the signature control_signature over local_request_text.
inline constexpr const char* LOCAL_SIGNATURE_HEADER = "X-Zephyrdrop-Local-Signature";
// "local", method, path, time, nonce and the SHA-256 (hex) of the body that the route reads, one per line.
std::string local_request_text(std::string_view method, std::string_view path, std::int64_t time_ms,
                               std::string_view nonce, std::string_view body);
// The header's value for a request sent now (wall seconds) with a fresh nonce.
std::string local_signature_value(std::string_view secret, std::string_view method, std::string_view path,
                                  std::string_view body, double now);

// The nonces of signed requests, each with the time that its request was signed for, kept in a file so that a
// request recorded before a restart cannot be played again after it. Entries whose time lies more than
// `window` seconds in the past are dropped: such requests are refused by their time anyway.
// Thread-safe; its lock is held only for its own data, while it reads and writes its file.
class UsedNonces {
 public:
  UsedNonces(std::filesystem::path file, double window);
  // Records `nonce` of a request signed for `time` (wall seconds); false when it was recorded before. Throws
  // std::runtime_error with a German message when it cannot be written down (then nobody could tell after a
  // restart that it was used), so that the owner learns why the request is refused.
  bool first_use(const std::string& nonce, double time, double now);

 private:
  void load();
  void save() const;

  const std::filesystem::path file_;
  const double window_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, double> seen_;
};

}  // namespace zd
