#pragma once
// libsodium's random source, made ready once before the first token, code or id is drawn.
#include <array>
#include <string>

namespace zd {

// Initialises libsodium on the first call; throws std::runtime_error when the system offers no random source.
void ensure_sodium();

// 16 random bytes shaped as a version-4 UUID.
std::array<unsigned char, 16> random_uuid_bytes();
// The same as 32 lower-case hex digits (item ids, temporary names, request nonces, job ids).
std::string random_hex_id();

}  // namespace zd
