#pragma once
// The per-user secret that lets this user's command line steer the running instance: 32 random bytes as hex in
// a file that only the user may read, and the signatures made with it.
#include <filesystem>
#include <string>
#include <string_view>

namespace zd {

inline constexpr const char* CONTROL_SECRET_FILE = "control.secret";

// The secret in `folder` (the settings folder), made when missing. Two processes that make it at once end up
// with the same one. Throws std::runtime_error with a German message when the file cannot be made or read, or
// (Linux) belongs to someone else, can be read by others, or is not a plain file.
std::string load_or_create_control_secret(const std::filesystem::path& folder);

// HMAC-SHA256 of `message` under the secret, as lowercase hex.
std::string control_signature(std::string_view secret, std::string_view message);
// Whether `signature` is control_signature(secret, message); compares in constant time.
bool control_signature_matches(std::string_view secret, std::string_view message, std::string_view signature);

// A fresh random token of 16 bytes as hex (request nonces, job ids).
std::string random_hex_token();

}  // namespace zd
