#include "storage/random.h"

#include <sodium.h>

#include <stdexcept>

#include "common/hex.h"

namespace zd {

void ensure_sodium() {
  // sodium_init is safe to call from several threads; its answer does not change within a run.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("Zufallsquelle nicht verfügbar.");
}

std::array<unsigned char, 16> random_uuid_bytes() {
  ensure_sodium();
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string random_hex_id() {
  const auto bytes = random_uuid_bytes();
  return hex_text(bytes.data(), bytes.size());
}

}  // namespace zd
