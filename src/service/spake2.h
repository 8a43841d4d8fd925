#pragma once
// SPAKE2 over the ed25519 group, keyed by the pairing code, with key confirmation in both directions.
//
// The exchange is SPAKE2 as python3-spake2 (0.8, its default ed25519 parameters) defines it, so that an
// independent implementation checks ours: side A sends "A" || X with X = x·G + w·M, side B sends "B" || Y with
// Y = y·G + w·N, where w is HKDF-SHA256(salt "", ikm code, info "SPAKE2 pw", 48 bytes) read big-endian mod L and
// M, N are that library's elements of unknown discrete logarithm for the seeds "M" and "N". Both get
// K = x·(Y − w·N) = y·(X − w·M) and the key SHA256(SHA256(code) || SHA256(idA) || SHA256(idB) || X || Y || K).
//
// On top, each side proves it holds the key before anything secret travels: from the key, HKDF-SHA256 (salt
// "zephyrdrop pairing v1", info "confirm A" / "confirm B" / "session") gives two confirmation keys and the
// session key; side S confirms with HMAC-SHA256(confirm S, "A" || X || "B" || Y). A wrong code leaves the keys
// different, so the first confirmation that is checked fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zd::pake {

using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, 32>;

// HKDF-SHA256 (extract, then expand to `size` bytes, at most 255 · 32).
Bytes hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm, std::string_view info,
                  std::size_t size);
Bytes as_bytes(std::string_view text);
// Bytes as lower-case hex for JSON, and back; from_hex throws (German) on anything but an even count of digits.
std::string to_hex(std::span<const unsigned char> bytes);
Bytes from_hex(std::string_view text);

// The message that one side sends: its letter and a 32-byte group element.
constexpr std::size_t MESSAGE_SIZE = 33;
// A confirmation: HMAC-SHA256.
constexpr std::size_t CONFIRM_SIZE = 32;

// XChaCha20-Poly1305 under the session key: a random nonce, then the sealed text. `context` names the direction,
// so that a sealed request cannot pass for an answer. open() throws (German) when the text was changed.
Bytes seal(const Key& key, std::string_view context, std::string_view plain);
std::string open(const Key& key, std::string_view context, std::span<const unsigned char> sealed);

enum class Side { a, b };

class Spake2 {
 public:
  Spake2(Side side, std::string_view code, std::string_view id_a, std::string_view id_b);
  ~Spake2();
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  // The outbound message, drawn with a fresh random scalar.
  Bytes start();
  // The same with a given scalar (32 bytes little-endian, below L): for tests against known values only.
  Bytes start_with_scalar(std::span<const unsigned char> scalar);

  // Takes the other side's message and returns SPAKE2's shared key. Throws std::runtime_error (German) on a
  // message of the wrong side, size or group, or one that reflects our own.
  Key finish(std::span<const unsigned char> inbound);

  // After finish: this side's confirmation, the check of the other's (constant time) and the session key.
  Bytes own_confirmation() const;
  bool check_confirmation(std::span<const unsigned char> theirs) const;
  const Key& session_key() const;

 private:
  void derive(const Key& key);

  Side side_;
  std::string code_;
  std::string id_a_;
  std::string id_b_;
  std::array<unsigned char, 32> w_{};
  std::array<unsigned char, 32> scalar_{};
  Bytes outbound_;  // the element without the side letter
  Bytes inbound_;
  bool started_ = false;
  bool finished_ = false;
  Key confirm_a_{};
  Key confirm_b_{};
  Key session_{};
};

}  // namespace zd::pake
