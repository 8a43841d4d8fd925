/*
 * Writes each byte as two digits, high half first, so 0x3A becomes "3a" and the text has twice the
 * length.
 */
#include "common/hex.h"

namespace zd {

std::string hex_text(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace zd
