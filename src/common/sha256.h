#pragma once
// SHA-256 in one pass over a stream of bytes. The fast backend is OpenSSL's (it uses the CPU's SHA
// instructions); where OpenSSL is missing (the Windows build) libsodium's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zd {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // The hash after a whole number of 64-byte blocks: enough to go on with the same bytes later, in this or
  // another run, whichever backend made it.
  struct Midstate {
    std::array<std::uint32_t, 8> words{};
    std::uint64_t length = 0;  // bytes hashed, a multiple of 64
  };

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Ends the hash; the object is then fresh again.
  Sha256Digest finish();

  // The state at the last block boundary: everything hashed except the `length() % 64` bytes after it.
  Midstate midstate() const;
  // Starts over from a midstate; false (and a fresh hash) when it cannot be one.
  bool restore(const Midstate& state);
  std::uint64_t length() const { return length_; }

  // Lower-case hex of a digest.
  static std::string hex(const Sha256Digest& digest);
  // Which backend this build uses ("openssl" or "libsodium").
  static const char* backend();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t length_ = 0;
};

}  // namespace zd
